// Strict UTF-8 validation (no overlongs, no surrogates, nothing past
// U+10FFFF): protobuf strings and device identifiers must pass it.
#pragma once

#include <cstddef>
#include <string_view>

namespace zvis::proto {

bool valid_utf8(const char* data, size_t len);
inline bool valid_utf8(std::string_view s) { return valid_utf8(s.data(), s.size()); }

}  // namespace zvis::proto
