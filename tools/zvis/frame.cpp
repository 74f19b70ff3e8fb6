// zvis frame: the frame of one request, in hex, built by the C builders.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "zvis.h"

namespace zvis::tool {

namespace {

constexpr const char* kFrameHelp =
    "Usage: zvis frame REQUEST [--dest left|right|N] [--rate HZ] [--msg-id N]\n"
    "\n"
    "Prints the frame of one request as hex digits, ready to write to the\n"
    "insole's RX characteristic with any BLE tool.\n"
    "\n"
    "Requests:\n"
    "  device-info        identity of the insole\n"
    "  runtime-info       boot time and uptime\n"
    "  battery            battery state\n"
    "  sensor-config      current sensor configuration\n"
    "  device-status      wear and calibration flags\n"
    "  set-sensor-config  standard configuration at --rate (0 switches off)\n"
    "  enable-stream      standard configuration at --rate and start (0: stop)\n"
    "  stream-config      explicit default configuration at --rate and start\n"
    "  start-stream       start streaming\n"
    "  stop-stream        stop streaming\n"
    "\n"
    "Options:\n"
    "  --dest left|right|N  destination insole (default left = 2, right = 3)\n"
    "  --rate HZ            sample rate for the configuration requests (default 50)\n"
    "  --msg-id N           message identifier echoed by the insole (default 1)\n";

// The parsed command line for one frame; each field keeps its default unless an option sets it.
struct Options {
    std::string request;
    uint8_t dest = ZVIS_DEVICE_LEFT;
    uint32_t rate = 50;
    uint32_t msg_id = 1;
};

// The frame of the request, or the usage error for an unknown one. A frame
// that could not be built is {NULL, 0}, as the builders return it.
[[nodiscard]] Result<ZvisBytes> build(const Options& o) {
    // Compares the request name with each known name in turn; each builder result is converted
    // into a successful Result.
    const std::string& r = o.request;
    if (r == "device-info") return zvis_build_device_info_request_with_dest(o.msg_id, o.dest);
    if (r == "runtime-info") return zvis_build_runtime_info_request_with_dest(o.msg_id, o.dest);
    if (r == "battery") return zvis_build_battery_request_with_dest(o.msg_id, o.dest);
    if (r == "sensor-config") return zvis_build_sensor_config_request_with_dest(o.msg_id, o.dest);
    if (r == "device-status") return zvis_build_device_status_request_with_dest(o.msg_id, o.dest);
    if (r == "set-sensor-config") return zvis_build_set_sensor_config_request_with_dest(o.msg_id, o.rate, o.dest);
    if (r == "enable-stream") return zvis_build_enable_sensor_stream_request_with_dest(o.msg_id, o.rate, o.dest);
    // Only msg_id, dest and rate come from the command line, with dest before rate in this call;
    // every other argument is a fixed literal.
    if (r == "stream-config")
        return zvis_build_sensor_stream_config_request(o.msg_id, o.dest, o.rate, 1, 0, 0, true, false, true, true,
                                                       true);
    if (r == "start-stream") return zvis_build_start_sensor_stream_request_with_dest(o.msg_id, o.dest);
    if (r == "stop-stream") return zvis_build_stop_sensor_stream_request_with_dest(o.msg_id, o.dest);
    // run_frame turns this error into a usage error with status 2.
    return fail(Error{"unknown request '" + r + "'"});
}

}  // namespace

int run_frame(const std::vector<std::string>& args) {
    Options o;
    const Option options[] = {
        {"--dest", true,
         [&](const std::string& v) -> Result<void> {
             // The names are checked before numbers, so "left" and "right" never reach
             // parse_number.
             if (v == "left") {
                 o.dest = ZVIS_DEVICE_LEFT;
             } else if (v == "right") {
                 o.dest = ZVIS_DEVICE_RIGHT;
             } else if (auto n = parse_number(v, 0, 255)) {
                 o.dest = static_cast<uint8_t>(*n);
             } else {
                 return fail(Error{"invalid destination '" + v + "' (left, right or 0-255)"});
             }
             return {};
         }},
        number_option("--rate", 0, 0xFFFFFFFFull, o.rate),
        number_option("--msg-id", 0, 0xFFFFFFFFull, o.msg_id),
    };
    std::vector<std::string> positional;
    if (auto status = parse_command_line({"frame", kFrameHelp, options, 1}, args, positional)) return *status;
    // An empty argument is stored as a positional argument, so "zvis frame ''" also ends at the
    // missing-REQUEST check.
    if (!positional.empty()) o.request = positional[0];
    if (o.request.empty()) return usage_error("frame ", "missing REQUEST");

    const auto built = build(o);
    if (!built) return usage_error("frame ", built.error().message);
    const ZvisBytes frame = *built;
    // The builder could not make the frame; this exits with status 1, not as a usage error.
    if (frame.data == nullptr) {
        std::fprintf(stderr, "zvis: the request could not be built\n");
        return 1;
    }
    // Two uppercase hex digits per byte with no separator: bytes 0x0A, 0xFF and 0x01 print as
    // "0AFF01".
    for (size_t i = 0; i < frame.len; ++i) std::printf("%02X", frame.data[i]);
    std::printf("\n");
    // The frame is released through the library together with its length.
    zvis_free_bytes(frame.data, frame.len);
    return 0;
}

}  // namespace zvis::tool
