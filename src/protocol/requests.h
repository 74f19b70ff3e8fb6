// The one builder core behind the C and the Python request builders:
// request kind + arguments + clock -> frame bytes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace zvis::proto {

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

// Encodes and frames the request. On failure returns the error text (the
// frame codec's PayloadTooLarge text); the C face turns it into an empty
// result, the Python face into ValueError.
std::variant<std::vector<uint8_t>, std::string> build_request(RequestKind kind, const RequestArgs& args,
                                                              uint64_t timestamp_ms);

// Same, stamped with wall_clock_ms().
std::variant<std::vector<uint8_t>, std::string> build_request(RequestKind kind, const RequestArgs& args);

}  // namespace zvis::proto
