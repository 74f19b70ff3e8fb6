// The kit's one logger: silent until zvis_initialize_logging installs it,
// then one line per message on standard output:
//   [Core][LEVEL][target without "ra_rirave_div::"] text
// The level test is a relaxed atomic read made before anything is
// formatted, so disabled messages cost nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <type_traits>

#include "c/zvis.h"

namespace zvis::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTargetC = "ra_rirave_div::c";
inline constexpr std::string_view kTargetParser = "ra_rirave_div::protocol::parser";
inline constexpr std::string_view kTargetDfu = "ra_rirave_div::dfu";
inline constexpr std::string_view kTargetPython = "ra_rirave_div::python";

// The library's version, spelled from the public header's macros (its one home).
#define ZVIS_LOG_TEXT(x) #x
#define ZVIS_LOG_VERSION(major, minor, patch) ZVIS_LOG_TEXT(major) "." ZVIS_LOG_TEXT(minor) "." ZVIS_LOG_TEXT(patch)
inline constexpr std::string_view kVersion =
    ZVIS_LOG_VERSION(ZVIS_VERSION_MAJOR, ZVIS_VERSION_MINOR, ZVIS_VERSION_PATCH);
#undef ZVIS_LOG_VERSION
#undef ZVIS_LOG_TEXT

// True when a message of this level would be written.
bool enabled(Level level);

// zvis_initialize_logging: install the console logger once, set the level,
// and write the two initialisation lines when info is enabled.
void initialize(uint8_t level);

// Pieces a line is made of; each is written straight to the locked stream.
struct Hex2 {
    uint8_t value;
};  // "0A"
struct Hex4 {
    uint16_t value;
};  // "0x4B37"
struct HexBytes {
    std::span<const uint8_t> bytes;
};  // "5A5652..."

namespace detail {
// Holds the standard-output lock for one line.
class Line {
public:
    Line(Level level, std::string_view target);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void put(std::string_view s);
    void put(const char* s) { put(std::string_view(s)); }
    void put(Hex2 h);
    void put(Hex4 h);
    void put(HexBytes h);
    void put_signed(long long v);
    void put_unsigned(unsigned long long v);
    template <typename T>
    requires std::is_integral_v<T>
    void put(T v) {
        if constexpr (std::is_same_v<T, bool>)
            put(v ? std::string_view("true") : std::string_view("false"));
        else if constexpr (std::is_signed_v<T>)
            put_signed(v);
        else
            put_unsigned(v);
    }
};
}  // namespace detail

// Write one message made of the given pieces (string views, C strings,
// integers, Hex2/Hex4/HexBytes) if its level is enabled.
template <typename... Parts>
void write(Level level, std::string_view target, const Parts&... parts) {
    if (!enabled(level)) return;
    detail::Line line(level, target);
    (line.put(parts), ...);
}

}  // namespace zvis::log
