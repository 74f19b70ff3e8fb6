// Shared pieces of the zvis command-line tool.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace zvis::tool {

// Each command gets its own arguments (after the command name) and returns
// the process exit status.
int run_demo(const std::vector<std::string>& args);
int run_frame(const std::vector<std::string>& args);
int run_decode(const std::vector<std::string>& args);
int run_capture(const std::vector<std::string>& args);

}  // namespace zvis::tool
