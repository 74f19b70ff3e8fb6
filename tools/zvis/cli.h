// Shared pieces of the zvis command-line tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvis::tool {

// Each command gets its own arguments (after the command name) and returns
// the process exit status.
int run_demo(const std::vector<std::string>& args);
int run_frame(const std::vector<std::string>& args);
int run_decode(const std::vector<std::string>& args);
int run_capture(const std::vector<std::string>& args);

// Parses a whole decimal number within [min, max].
std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long min,
                                               unsigned long long max);

// Writes "zvis: <message>" and a hint to standard error; returns 2.
int usage_error(std::string_view command, const std::string& message);

}  // namespace zvis::tool
