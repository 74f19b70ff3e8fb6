#include "log.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

namespace zvis::log {

namespace {

std::atomic<uint8_t> g_max_level{0};

enum : uint8_t { kNotInstalled = 0, kInstalling = 1, kInstalled = 2 };
std::atomic<uint8_t> g_install_state{kNotInstalled};

constexpr std::string_view kPrefix = "ra_rirave_div::";

// Our own lines are also ordered by this mutex: the stream lock alone keeps
// lines whole, but thread checkers cannot see it. Never destroyed, so
// detached workers may still log while the process exits.
std::mutex& line_mutex() {
    static auto& mutex = *new std::mutex;
    return mutex;
}

std::string_view line_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "";
}

std::string_view init_name(Level level) {
    switch (level) {
        case Level::Off: return "Off";
        case Level::Error: return "Error";
        case Level::Warn: return "Warn";
        case Level::Info: return "Info";
        case Level::Debug: return "Debug";
        case Level::Trace: return "Trace";
    }
    return "";
}

void put_raw(std::string_view s) { fwrite_unlocked(s.data(), 1, s.size(), stdout); }

}  // namespace

bool enabled(Level level) {
    const auto l = static_cast<uint8_t>(level);
    return l != 0 && l <= g_max_level.load(std::memory_order_relaxed);
}

void initialize(uint8_t level) {
    const Level chosen = (level >= 1 && level <= 5) ? static_cast<Level>(level) : Level::Info;

    uint8_t state = kNotInstalled;
    if (!g_install_state.compare_exchange_strong(state, kInstalling, std::memory_order_acq_rel)) {
        // Someone else installs (or installed) it; wait until it is done.
        while (g_install_state.load(std::memory_order_acquire) != kInstalled) std::this_thread::yield();
    } else {
        // The console logger has no state to set up beyond the flag.
        g_install_state.store(kInstalled, std::memory_order_release);
    }

    g_max_level.store(static_cast<uint8_t>(chosen), std::memory_order_relaxed);
    // Decided on this call's level, not on the shared one, which a
    // concurrent call may already have changed.
    if (chosen < Level::Info) return;
    {
        detail::Line line(Level::Info, kTargetC);
        line.put("Console logging initialized with level: ");
        line.put(init_name(chosen));
    }
    detail::Line line(Level::Info, kTargetC);
    line.put("ra-rirave-div version: ");
    line.put(kVersion);
}

namespace detail {

Line::Line(Level level, std::string_view target) {
    line_mutex().lock();
    flockfile(stdout);
    if (target.size() >= kPrefix.size() && target.substr(0, kPrefix.size()) == kPrefix)
        target.remove_prefix(kPrefix.size());
    put_raw("[Core][");
    put_raw(line_name(level));
    put_raw("][");
    put_raw(target);
    put_raw("] ");
}

Line::~Line() {
    putc_unlocked('\n', stdout);
    fflush_unlocked(stdout);
    funlockfile(stdout);
    line_mutex().unlock();
}

void Line::put(std::string_view s) { put_raw(s); }

void Line::put(Hex2 h) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const char out[2] = {kDigits[h.value >> 4], kDigits[h.value & 0xF]};
    put_raw({out, 2});
}

void Line::put(Hex4 h) {
    put_raw("0x");
    put(Hex2{static_cast<uint8_t>(h.value >> 8)});
    put(Hex2{static_cast<uint8_t>(h.value & 0xFF)});
}

void Line::put(HexBytes h) {
    for (uint8_t b : h.bytes) put(Hex2{b});
}

void Line::put_signed(long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put_raw({buf, static_cast<size_t>(r.ptr - buf)});
}

void Line::put_unsigned(unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put_raw({buf, static_cast<size_t>(r.ptr - buf)});
}

}  // namespace detail

}  // namespace zvis::log
