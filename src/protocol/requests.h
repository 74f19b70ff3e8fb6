// The one builder core behind the C and the Python request builders:
// request kind + arguments + clock -> frame bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace zvis::proto {

// Sample rate of the stream-configuration builder when the caller names none.
inline constexpr uint32_t kDefaultSampleRateHz = 50;

enum class RequestKind {
    DeviceInfo,
    RuntimeInfo,
    Battery,
    SensorConfig,
    DeviceStatus,
    GetFactoryConfig,
    SetFactoryConfig,
    SetSensorConfig,
    EnableSensorStream,
    StartStream,
    StopStream,
    SensorStreamConfig,
};

struct RequestArgs {
    uint32_t msg_id = 0;
    uint8_t dest_id = kDefaultDestId;
    uint32_t sample_rate_hz = 0;
    // SensorStreamConfig only (modes: 0 calibrated, 1 raw, 2 both).
    int32_t pressure_mode = MODE_RAW;
    int32_t shear_mode = MODE_CALIBRATED;
    int32_t imu_mode = MODE_CALIBRATED;
    bool pressure_enabled = true;
    bool shear_enabled = false;
    bool acc_enabled = true;
    bool gyro_enabled = true;
    bool start_stream = true;
    // SetFactoryConfig only.
    FactoryConfig factory;
};

// Host wall clock in milliseconds since the epoch (0 before the epoch).
uint64_t wall_clock_ms();

// The InsoleReq of one request, stamped with timestamp_ms.
InsoleReq make_request(RequestKind kind, const RequestArgs& args, uint64_t timestamp_ms);

// Encodes and frames the request. On failure the error holds the frame
// codec's PayloadTooLarge text; the C face turns it into an empty result,
// the Python face into ValueError.
[[nodiscard]] Result<std::vector<uint8_t>> build_request(RequestKind kind, const RequestArgs& args,
                                                         uint64_t timestamp_ms);

// Same, stamped with wall_clock_ms().
[[nodiscard]] Result<std::vector<uint8_t>> build_request(RequestKind kind, const RequestArgs& args);

// A mode name, compared after ASCII lower-casing: "calibrated" -> 0,
// "raw" -> 1, "both" -> 2; nullopt for anything else.
std::optional<int32_t> parse_mode(std::string_view name);

// The error text for a bad mode name, e.g. for kind "imu" and name fast:
//   invalid imu mode "fast"; expected 'calibrated', 'raw', or 'both'
// The name is quoted as given (not lower-cased) with backslash escapes:
// \" \\ \n \r \t and \0 as such; any other control character (below U+0020,
// U+007F, and U+0080..U+009F when encoded as UTF-8) as \u{hex}, lower-case
// hex without leading zeros, e.g. \u{1b}. Other bytes are copied unchanged.
std::string invalid_mode_message(std::string_view kind, std::string_view name);

// Parses the three mode names of the stream-configuration request into args.
// They are checked in the order imu, pressure, shear; the first bad one is
// reported with invalid_mode_message and args is left unchanged.
[[nodiscard]] Result<void> apply_mode_names(RequestArgs& args, std::string_view imu_mode,
                                            std::string_view pressure_mode, std::string_view shear_mode);

}  // namespace zvis::proto
