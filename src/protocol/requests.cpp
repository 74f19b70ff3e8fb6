/*
 * Builds insole requests and parses stream mode names. make_request sets exactly one InsoleReq
 * field group for the kind, except EnableSensorStream and, with start_stream, SensorStreamConfig,
 * which set both a sensor configuration and a stream command. build_request encodes that message
 * and wraps the payload in a host frame addressed to args.dest_id, stamping it with the given or
 * current wall-clock time. parse_mode, invalid_mode_message and apply_mode_names turn
 * user-supplied mode names into the numeric modes that explicit_config later reads from
 * RequestArgs.
 */
#include "protocol/requests.h"

#include <chrono>

namespace zvis::proto {
namespace {

// The standard stream configuration for a rate: IMU (calibrated) and raw
// pressure subscribed unless the rate is 0, shear never subscribed.
SensorConfig standard_config(uint32_t rate) {
    // A rate of 0 disables IMU and pressure but is still written into every sub-config as the
    // rate.
    const bool on = rate != 0;
    SensorConfig sc;
    sc.imu_config = ImuConfig{on, on, rate, MODE_CALIBRATED, std::nullopt};
    sc.pressure_config = PressureConfig{on, rate, MODE_RAW};
    sc.shear_config = ShearConfig{false, rate, MODE_CALIBRATED, std::nullopt};
    return sc;
}

// Unlike standard_config, takes every enable flag and mode from args, so a zero rate does not
// switch anything off by itself.
SensorConfig explicit_config(const RequestArgs& a) {
    const uint32_t rate = a.sample_rate_hz;
    SensorConfig sc;
    sc.imu_config = ImuConfig{a.acc_enabled, a.gyro_enabled, rate, a.imu_mode, std::nullopt};
    sc.pressure_config = PressureConfig{a.pressure_enabled, rate, a.pressure_mode};
    sc.shear_config = ShearConfig{a.shear_enabled, rate, a.shear_mode, std::nullopt};
    return sc;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

void append_hex_escape(std::string& out, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u{";
    if (code >= 0x10) out += kHex[code >> 4];
    out += kHex[code & 0xF];
    out += '}';
}

}  // namespace

uint64_t wall_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Times before the epoch clamp to 0 instead of wrapping in the unsigned result.
    if (ns < 0) return 0;
    // Whole seconds times 1000 plus the remaining milliseconds, e.g. ns 1'234'567'890 gives 1000 +
    // 234 = 1234 ms; sub-millisecond parts are truncated.
    return static_cast<uint64_t>(ns / 1'000'000'000) * 1000 + static_cast<uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

InsoleReq make_request(RequestKind kind, const RequestArgs& args, uint64_t timestamp_ms) {
    InsoleReq req;
    req.msg_id = args.msg_id;
    req.timestamp_ms = timestamp_ms;
    switch (kind) {
        case RequestKind::DeviceInfo: req.get_device_info = true; break;
        case RequestKind::RuntimeInfo: req.get_runtime_info = true; break;
        case RequestKind::Battery: req.get_battery_data = true; break;
        case RequestKind::SensorConfig: req.get_sensor_config = true; break;
        case RequestKind::DeviceStatus: req.get_device_status = true; break;
        case RequestKind::GetFactoryConfig: req.get_factory_config = true; break;
        case RequestKind::SetFactoryConfig: req.set_factory_config = args.factory; break;
        // Only configures the sensors; no stream command is sent, unlike EnableSensorStream below.
        case RequestKind::SetSensorConfig: req.set_sensor_config = standard_config(args.sample_rate_hz); break;
        case RequestKind::EnableSensorStream:
            req.set_sensor_config = standard_config(args.sample_rate_hz);
            // Rate 0 yields a stop command together with the all-off configuration.
            req.stream_control = StreamControl{args.sample_rate_hz != 0 ? STREAM_START : STREAM_STOP};
            break;
        case RequestKind::StartStream: req.stream_control = StreamControl{STREAM_START}; break;
        case RequestKind::StopStream: req.stream_control = StreamControl{STREAM_STOP}; break;
        case RequestKind::SensorStreamConfig:
            req.set_sensor_config = explicit_config(args);
            // Without start_stream the insole keeps its streaming state: no
            // command at all (not a stop).
            if (args.start_stream) req.stream_control = StreamControl{STREAM_START};
            break;
    }
    return req;
}

Result<std::vector<uint8_t>> build_request(RequestKind kind, const RequestArgs& args, uint64_t timestamp_ms) {
    const std::vector<uint8_t> payload = encode(make_request(kind, args, timestamp_ms));
    std::vector<uint8_t> frame;
    // Framing can fail while encoding cannot, so only the frame codec's error is passed on,
    // converted to its text.
    if (auto framed = encode_frame(payload, host_frame_header(args.dest_id), frame); !framed)
        return fail(Error{framed.error().to_string()});
    return frame;
}

Result<std::vector<uint8_t>> build_request(RequestKind kind, const RequestArgs& args) {
    return build_request(kind, args, wall_clock_ms());
}

std::optional<int32_t> parse_mode(std::string_view name) {
    struct Name {
        std::string_view text;
        int32_t mode;
    };
    static constexpr Name kNames[] = {{"calibrated", MODE_CALIBRATED}, {"raw", MODE_RAW}, {"both", MODE_BOTH}};
    for (const auto& n : kNames) {
        // A length mismatch rules a name out before any per-character comparison.
        if (n.text.size() != name.size()) continue;
        bool equal = true;
        // Only the input is lower-cased; the table entries are already lower case, so "RAW" and
        // "Raw" both match "raw".
        for (size_t i = 0; i < name.size() && equal; ++i) equal = ascii_lower(name[i]) == n.text[i];
        if (equal) return n.mode;
    }
    return std::nullopt;
}

std::string invalid_mode_message(std::string_view kind, std::string_view name) {
    std::string out = "invalid ";
    out += kind;
    out += " mode \"";
    for (size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        switch (b) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        // Covers C0 controls other than those escaped above, plus DEL.
        if (b < 0x20 || b == 0x7F) {
            append_hex_escape(out, b);
        } else if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls, encoded as C2 80..C2 9F.
            append_hex_escape(out, static_cast<unsigned char>(name[i + 1]));
            // Consumes the continuation byte as well, so a two-byte C1 character becomes one
            // escape.
            ++i;
        } else {
            // Everything else, including other UTF-8 sequences, is copied byte for byte.
            out += static_cast<char>(b);
        }
    }
    out += "\"; expected 'calibrated', 'raw', or 'both'";
    return out;
}

Result<void> apply_mode_names(RequestArgs& args, std::string_view imu_mode, std::string_view pressure_mode,
                              std::string_view shear_mode) {
    // All three names are parsed before args is written, so a failure at any point leaves args
    // unchanged.
    const auto imu = parse_mode(imu_mode);
    if (!imu) return fail(Error{invalid_mode_message("imu", imu_mode)});
    const auto pressure = parse_mode(pressure_mode);
    if (!pressure) return fail(Error{invalid_mode_message("pressure", pressure_mode)});
    const auto shear = parse_mode(shear_mode);
    if (!shear) return fail(Error{invalid_mode_message("shear", shear_mode)});
    args.imu_mode = *imu;
    args.pressure_mode = *pressure;
    args.shear_mode = *shear;
    return {};
}

}  // namespace zvis::proto
