// zvis demo: both mock insoles streamed through the full receive path and
// shown live, then a mock firmware update, then a summary. Uses only the
// public C interface, as a host application would.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "zvis.h"

namespace zvis::tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDemoHelp =
    "Usage: zvis demo [--seconds N]\n"
    "\n"
    "Streams a mock left and right insole at 50 Hz through the kit for N seconds\n"
    "(default 10), showing per foot the sample rate, sequence gaps, a heat map of\n"
    "the 48 pressure cells, the IMU and the battery; then runs a mock firmware\n"
    "update of a generated 10240-byte image and prints a summary. When standard\n"
    "output is not a terminal it prints plain lines instead of redrawing.\n";

const char* const kFeet[2] = {"left", "right"};

struct Foot {
    uint64_t samples = 0;
    uint64_t gaps = 0;
    std::optional<uint32_t> last_seq;
    zvis_pressure_data pressure{};
    zvis_imu_data imu{};
    zvis_battery_data battery{};
    bool have_imu = false;
    bool have_battery = false;
};

struct Dfu {
    std::vector<zvis_dfu_progress> events;  // message pointers not kept
    std::vector<std::string> messages;
    size_t bytes_written = 0;
    bool done = false;
};

std::mutex g_mutex;  // guards g_feet and g_dfu; callbacks run on kit threads
std::condition_variable g_dfu_changed;
Foot g_feet[2];
Dfu g_dfu;

int foot_of(const char* id) {
    if (id == nullptr) return -1;
    for (int i = 0; i < 2; ++i)
        if (std::string_view(id) == kFeet[i]) return i;
    return -1;
}

void on_pressure(const char* id, const zvis_pressure_data* d) {
    const int f = foot_of(id);
    if (f < 0) return;
    std::lock_guard lock(g_mutex);
    Foot& foot = g_feet[f];
    if (foot.last_seq && d->seq_num != *foot.last_seq + 1) ++foot.gaps;
    foot.last_seq = d->seq_num;
    ++foot.samples;
    foot.pressure = *d;
}

void on_imu(const char* id, const zvis_imu_data* d) {
    const int f = foot_of(id);
    if (f < 0) return;
    std::lock_guard lock(g_mutex);
    g_feet[f].imu = *d;
    g_feet[f].have_imu = true;
}

void on_battery(const char* id, const zvis_battery_data* d) {
    const int f = foot_of(id);
    if (f < 0) return;
    std::lock_guard lock(g_mutex);
    g_feet[f].battery = *d;
    g_feet[f].have_battery = true;
}

void on_ble_write(const char*, const uint8_t*, size_t len) {
    // The mock insole answers on its own timetable; the frames go nowhere.
    std::lock_guard lock(g_mutex);
    g_dfu.bytes_written += len;
}

void on_dfu_progress(const char*, const zvis_dfu_progress* p) {
    // Notified under the lock: once the main thread has seen the terminal
    // event it may return from main and destroy the condition variable, so
    // this worker must be done with it before the main thread can look.
    std::lock_guard lock(g_mutex);
    g_dfu.events.push_back(*p);
    g_dfu.messages.emplace_back(p->message ? p->message : "");
    if (p->event_type >= ZVIS_DFU_COMPLETED) g_dfu.done = true;
    g_dfu_changed.notify_all();
}

// ---- rendering -------------------------------------------------------------

double pressure_mean(const zvis_pressure_data& p) {
    if (p.pressure_count == 0) return 0;
    double sum = 0;
    for (int i = 0; i < p.pressure_count; ++i) sum += p.pressure[i];
    return sum / p.pressure_count;
}

int pressure_max(const zvis_pressure_data& p) {
    int m = 0;
    for (int i = 0; i < p.pressure_count; ++i) m = std::max(m, static_cast<int>(p.pressure[i]));
    return m;
}

double rate_hz(const Foot& f, double seconds) { return seconds > 0 ? static_cast<double>(f.samples) / seconds : 0; }

// One line per foot, for logs and pipes.
void print_plain(double elapsed) {
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < 2; ++i) {
        const Foot& f = g_feet[i];
        std::printf("%-5s t=%4.1fs samples=%llu rate=%.1f Hz seq=%u gaps=%llu pressure mean=%.0f max=%d", kFeet[i],
                    elapsed, static_cast<unsigned long long>(f.samples), rate_hz(f, elapsed), f.last_seq.value_or(0),
                    static_cast<unsigned long long>(f.gaps), pressure_mean(f.pressure), pressure_max(f.pressure));
        if (f.have_imu)
            std::printf(" acc=(%.0f, %.0f, %.0f) mg gyro=(%.1f, %.1f, %.1f) dps", f.imu.acc_x_mg, f.imu.acc_y_mg,
                        f.imu.acc_z_mg, f.imu.gyro_x_dps, f.imu.gyro_y_dps, f.imu.gyro_z_dps);
        if (f.have_battery) std::printf(" battery=%u%% %u mV", f.battery.battery_pct, f.battery.voltage_mv);
        std::printf("\n");
    }
    std::fflush(stdout);
}

// Terminal control for the live view. Each redraw goes home and overwrites
// the previous frame line by line, clearing only what is left of each line
// and below the frame: clearing the whole screen first makes it flicker.
constexpr const char* kHome = "\x1b[H";
constexpr const char* kEndLine = "\x1b[0m\x1b[K\n";  // reset first: erase uses the current background
constexpr const char* kClearBelow = "\x1b[J";
constexpr const char* kHideCursor = "\x1b[?25l";
constexpr const char* kShowCursor = "\x1b[?25h";

// A shaded cell sets its text colour with its background, so it reads the
// same on dark and light themes: dark text on the light half of the grey
// ramp (232..255), light text on the dark half.
void append_cell(std::string& out, int value) {
    const int shade = 232 + std::clamp(value, 0, 1000) * 23 / 1000;  // brighter is more pressure
    const int text = shade >= 244 ? 16 : 231;                        // black or white of the 256 colours
    char buf[48];
    std::snprintf(buf, sizeof buf, "\x1b[38;5;%d;48;5;%dm %4d \x1b[0m", text, shade, value);
    out += buf;
}

// A 6 x 8 heat map of the 48 cells on a 256-colour terminal, then the rest.
void print_live(double elapsed) {
    std::lock_guard lock(g_mutex);
    std::string out = kHome;
    char buf[256];
    std::snprintf(buf, sizeof buf, "zvis demo - mock insoles through the kit   %.1f s", elapsed);
    out += buf;
    out += kEndLine;
    out += kEndLine;
    for (int i = 0; i < 2; ++i) {
        const Foot& f = g_feet[i];
        std::snprintf(buf, sizeof buf, "%-5s  %5.1f Hz   seq %-8u gaps %-4llu", i == 0 ? "LEFT" : "RIGHT",
                      rate_hz(f, elapsed), f.last_seq.value_or(0), static_cast<unsigned long long>(f.gaps));
        out += buf;
        if (f.have_battery) {
            std::snprintf(buf, sizeof buf, " battery %u%% %u mV", f.battery.battery_pct, f.battery.voltage_mv);
            out += buf;
        }
        out += kEndLine;
        for (int row = 0; row < 6; ++row) {
            out += "   ";
            for (int col = 0; col < 8; ++col) {
                const int k = row * 8 + col;
                append_cell(out, k < f.pressure.pressure_count ? f.pressure.pressure[k] : 0);
            }
            out += kEndLine;
        }
        if (f.have_imu) {
            std::snprintf(buf, sizeof buf, "   acc %8.1f %8.1f %8.1f mg    gyro %7.1f %7.1f %7.1f dps", f.imu.acc_x_mg,
                          f.imu.acc_y_mg, f.imu.acc_z_mg, f.imu.gyro_x_dps, f.imu.gyro_y_dps, f.imu.gyro_z_dps);
            out += buf;
            out += kEndLine;
        }
        out += kEndLine;
    }
    out += kClearBelow;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

// An interrupted demo must not leave the user's terminal without a cursor.
void restore_cursor_and_exit(int sig) {
    const ssize_t ignored = write(STDOUT_FILENO, "\x1b[0m\x1b[?25h\n", 11);
    (void)ignored;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The live view owns the screen from here: one clear, then in-place redraws.
void begin_live_view() {
    std::signal(SIGINT, restore_cursor_and_exit);
    std::signal(SIGTERM, restore_cursor_and_exit);
    std::printf("\x1b[2J%s", kHideCursor);
    std::fflush(stdout);
}

void end_live_view() {
    std::fputs(kShowCursor, stdout);
    std::fflush(stdout);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

void print_progress(const zvis_dfu_progress& p, const std::string& message, bool live) {
    if (live) {
        const int width = 30;
        const int filled = static_cast<int>(std::clamp(p.percentage, 0.0, 100.0) * width / 100.0);
        std::printf("\r\x1b[2K[%s%s] %5.1f%%  %6.2f KiB/s  %5.1f s left  %s", std::string(filled, '#').c_str(),
                    std::string(width - filled, '.').c_str(), p.percentage, p.speed_kbps, p.eta_secs, message.c_str());
    } else {
        std::printf("dfu event=%d percentage=%.1f speed=%.2f KiB/s eta=%.1f s %s\n", p.event_type, p.percentage,
                    p.speed_kbps, p.eta_secs, message.c_str());
    }
    std::fflush(stdout);
}

// Runs the mock update and returns the terminal event type (or -1).
int run_mock_update(bool live) {
    std::vector<uint8_t> image(10240);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 31 + 7) & 0xFF);

    zvis_set_ble_write_callback(on_ble_write);
    zvis_set_dfu_progress_callback(on_dfu_progress);
    std::printf("%sFirmware update of a %zu-byte image on a mock insole\n", live ? "\n" : "", image.size());
    if (zvis_start_dfu("demo-dfu", image.data(), image.size()) != ZVIS_OK ||
        zvis_start_mock_dfu("demo-dfu") != ZVIS_OK) {
        std::printf("could not start the firmware update\n");
        return -1;
    }

    size_t shown = 0;
    int terminal = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::unique_lock lock(g_mutex);
    while (true) {
        g_dfu_changed.wait_until(lock, deadline, [&] { return g_dfu.events.size() > shown || g_dfu.done; });
        while (shown < g_dfu.events.size()) {
            const zvis_dfu_progress p = g_dfu.events[shown];
            const std::string message = g_dfu.messages[shown];
            ++shown;
            lock.unlock();
            print_progress(p, message, live);
            lock.lock();
            if (p.event_type >= ZVIS_DFU_COMPLETED) terminal = p.event_type;
        }
        if (terminal >= 0 || Clock::now() >= deadline) break;
    }
    lock.unlock();
    if (live) std::printf("\n");
    zvis_set_dfu_progress_callback(nullptr);
    zvis_set_ble_write_callback(nullptr);
    return terminal;
}

}  // namespace

int run_demo(const std::vector<std::string>& args) {
    unsigned long long seconds = 10;
    const Option options[] = {number_option("--seconds", 1, 3600, seconds)};
    std::vector<std::string> positional;
    if (auto status = parse_command_line({"demo", kDemoHelp, options}, args, positional)) return *status;
    const bool live = isatty(STDOUT_FILENO) != 0;

    zvis_set_pressure_callback(on_pressure);
    zvis_set_imu_callback(on_imu);
    zvis_set_battery_callback(on_battery);
    const auto start = Clock::now();
    for (const char* id : kFeet) zvis_start_mock_stream(id);
    if (live) {
        begin_live_view();
    } else {
        std::printf("Streaming two mock insoles for %llu s\n", seconds);
    }

    const auto period = std::chrono::milliseconds(live ? 100 : 1000);
    const auto end = start + std::chrono::seconds(seconds);
    for (auto next = start + period; next <= end; next += period) {
        std::this_thread::sleep_until(next);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        live ? print_live(elapsed) : print_plain(elapsed);
    }
    std::this_thread::sleep_until(end);
    zvis_stop_mock_stream();
    if (live) end_live_view();
    const double stream_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the stream workers see the stop before the callbacks go away.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    zvis_set_pressure_callback(nullptr);
    zvis_set_imu_callback(nullptr);
    zvis_set_battery_callback(nullptr);

    const auto dfu_start = Clock::now();
    const int terminal = run_mock_update(live);
    const double dfu_seconds = std::chrono::duration<double>(Clock::now() - dfu_start).count();

    std::printf("\nSummary\n");
    uint64_t total_gaps = 0;
    bool streamed = true;
    {
        std::lock_guard lock(g_mutex);
        for (int i = 0; i < 2; ++i) {
            const Foot& f = g_feet[i];
            std::printf("  %-5s %llu samples, %.1f Hz, %llu sequence gaps\n", kFeet[i],
                        static_cast<unsigned long long>(f.samples), rate_hz(f, stream_seconds),
                        static_cast<unsigned long long>(f.gaps));
            total_gaps += f.gaps;
            streamed = streamed && f.samples > 0;
        }
        const std::string outcome = g_dfu.messages.empty() ? "no progress reported" : g_dfu.messages.back();
        std::printf("  firmware update: %s (%zu bytes written, %.1f s)\n", outcome.c_str(), g_dfu.bytes_written,
                    dfu_seconds);
    }
    std::printf("  sequence gaps in total: %llu\n", static_cast<unsigned long long>(total_gaps));
    return (streamed && terminal == ZVIS_DFU_COMPLETED) ? 0 : 1;
}

}  // namespace zvis::tool
