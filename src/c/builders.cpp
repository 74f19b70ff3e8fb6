// The zvis_build_* exports and zvis_free_bytes: thin wrappers that hand their
// arguments to the one request-builder core and return its frame in a
// malloc'd buffer owned by the caller.
#include <cstdlib>
#include <cstring>

#include "protocol/requests.h"
#include "zvis.h"

namespace {

using zvis::proto::RequestArgs;
using zvis::proto::RequestKind;

// The single failure value of every builder, a null pointer with length zero. zvis_free_bytes does
// nothing with it, so a host may always pass a result back.
constexpr ZvisBytes kEmpty = {nullptr, 0};

// Runs the shared request builder and copies its frame into a malloc'd buffer, which the caller
// releases with zvis_free_bytes. Each failure gives kEmpty: a failed build, an empty frame, a
// failed malloc or a thrown exception. No exception leaves through the C boundary.
ZvisBytes build(RequestKind kind, const RequestArgs& args) noexcept {
    try {
        auto result = zvis::proto::build_request(kind, args);
        // An empty frame is turned into kEmpty. zvis_free_bytes frees nothing when len is 0, so a
        // buffer from malloc(0) would never be released.
        if (!result || result->empty()) return kEmpty;
        const std::vector<uint8_t>* frame = &result.value();
        // Uses malloc rather than new because zvis_free_bytes releases the buffer with std::free.
        auto* data = static_cast<uint8_t*>(std::malloc(frame->size()));
        if (data == nullptr) return kEmpty;
        std::memcpy(data, frame->data(), frame->size());
        return {data, frame->size()};
    } catch (...) {
        return kEmpty;
    }
}

// For requests that carry only a message id and a destination. Every other RequestArgs field keeps
// its default.
ZvisBytes build_simple(RequestKind kind, uint32_t msg_id, uint8_t dest_id) noexcept {
    RequestArgs args;
    args.msg_id = msg_id;
    args.dest_id = dest_id;
    return build(kind, args);
}

// Like build_simple, plus the sample rate, which is passed to the core unchecked.
ZvisBytes build_with_rate(RequestKind kind, uint32_t msg_id, uint32_t sample_rate_hz, uint8_t dest_id) noexcept {
    RequestArgs args;
    args.msg_id = msg_id;
    args.dest_id = dest_id;
    args.sample_rate_hz = sample_rate_hz;
    return build(kind, args);
}

// C hosts (and foreign-function layers) may pass any non-zero byte for true;
// read the byte itself rather than trusting it to be 0 or 1.
bool truthy(bool flag) {
    // Reads the bool's object byte instead of the bool value, so the compiler's 0-or-1 assumption
    // plays no part. For example, a host byte of 2 yields true.
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    return byte != 0;
}

// The destination used by each export whose name lacks _with_dest.
constexpr uint8_t kDefaultDest = zvis::proto::kDefaultDestId;

}  // namespace

extern "C" {

// Each request kind has two exports: one sends to kDefaultDest, and the _with_dest variant takes
// the destination from the caller.
ZVIS_API ZvisBytes zvis_build_device_info_request(uint32_t msg_id) {
    return build_simple(RequestKind::DeviceInfo, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_device_info_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::DeviceInfo, msg_id, dest_id);
}

ZVIS_API ZvisBytes zvis_build_runtime_info_request(uint32_t msg_id) {
    return build_simple(RequestKind::RuntimeInfo, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_runtime_info_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::RuntimeInfo, msg_id, dest_id);
}

ZVIS_API ZvisBytes zvis_build_battery_request(uint32_t msg_id) {
    return build_simple(RequestKind::Battery, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_battery_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::Battery, msg_id, dest_id);
}

ZVIS_API ZvisBytes zvis_build_sensor_config_request(uint32_t msg_id) {
    return build_simple(RequestKind::SensorConfig, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_sensor_config_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::SensorConfig, msg_id, dest_id);
}

ZVIS_API ZvisBytes zvis_build_device_status_request(uint32_t msg_id) {
    return build_simple(RequestKind::DeviceStatus, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_device_status_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::DeviceStatus, msg_id, dest_id);
}

ZVIS_API ZvisBytes zvis_build_set_sensor_config_request(uint32_t msg_id, uint32_t sample_rate_hz) {
    return build_with_rate(RequestKind::SetSensorConfig, msg_id, sample_rate_hz, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_set_sensor_config_request_with_dest(uint32_t msg_id, uint32_t sample_rate_hz,
                                                                  uint8_t dest_id) {
    return build_with_rate(RequestKind::SetSensorConfig, msg_id, sample_rate_hz, dest_id);
}

ZVIS_API ZvisBytes zvis_build_sensor_stream_config_request(uint32_t msg_id, uint8_t dest_id, uint32_t sample_rate_hz,
                                                           uint8_t pressure_mode, uint8_t shear_mode, uint8_t imu_mode,
                                                           bool pressure_enabled, bool shear_enabled, bool acc_enabled,
                                                           bool gyro_enabled, bool start_stream) {
    // A mode above MODE_BOTH is rejected here, before RequestArgs is filled, and the call returns
    // kEmpty. The core builder never sees an out-of-range mode.
    if (pressure_mode > zvis::proto::MODE_BOTH || shear_mode > zvis::proto::MODE_BOTH ||
        imu_mode > zvis::proto::MODE_BOTH) {
        return kEmpty;
    }
    RequestArgs args;
    args.msg_id = msg_id;
    args.dest_id = dest_id;
    args.sample_rate_hz = sample_rate_hz;
    args.pressure_mode = pressure_mode;
    args.shear_mode = shear_mode;
    args.imu_mode = imu_mode;
    // Each flag goes through truthy, so a C host's nonzero byte always becomes exactly true.
    args.pressure_enabled = truthy(pressure_enabled);
    args.shear_enabled = truthy(shear_enabled);
    args.acc_enabled = truthy(acc_enabled);
    args.gyro_enabled = truthy(gyro_enabled);
    args.start_stream = truthy(start_stream);
    return build(RequestKind::SensorStreamConfig, args);
}

ZVIS_API ZvisBytes zvis_build_enable_sensor_stream_request(uint32_t msg_id, uint32_t sample_rate_hz) {
    return build_with_rate(RequestKind::EnableSensorStream, msg_id, sample_rate_hz, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_enable_sensor_stream_request_with_dest(uint32_t msg_id, uint32_t sample_rate_hz,
                                                                     uint8_t dest_id) {
    return build_with_rate(RequestKind::EnableSensorStream, msg_id, sample_rate_hz, dest_id);
}

ZVIS_API ZvisBytes zvis_build_start_sensor_stream_request(uint32_t msg_id) {
    return build_simple(RequestKind::StartStream, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_start_sensor_stream_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::StartStream, msg_id, dest_id);
}

ZVIS_API ZvisBytes zvis_build_stop_sensor_stream_request(uint32_t msg_id) {
    return build_simple(RequestKind::StopStream, msg_id, kDefaultDest);
}
ZVIS_API ZvisBytes zvis_build_stop_sensor_stream_request_with_dest(uint32_t msg_id, uint8_t dest_id) {
    return build_simple(RequestKind::StopStream, msg_id, dest_id);
}

// Frees a buffer returned by a builder. A null pointer or a zero length is ignored, which covers
// kEmpty and any frame whose length the caller did not keep.
ZVIS_API void zvis_free_bytes(uint8_t* data, size_t len) {
    if (data != nullptr && len != 0) std::free(data);
}

}  // extern "C"
