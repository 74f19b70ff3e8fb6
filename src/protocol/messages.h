// The protobuf messages exchanged with the insole, as plain value records,
// and their codec (messages.cpp, driven by the field tables of fields.h).
//
// Scalars have no presence (0, false and "" are never written); every
// sub-message is an std::optional, because absent and present-but-empty are
// different states on the wire and in the receive paths. Enumeration fields
// are plain int32_t: a decoder keeps any value it receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace zvis::proto {

// ---- enumerations (values as on the wire) --------------------------------

enum ErrCode : int32_t {
    ERR_OK = 0,
    ERR_UNKNOWN = 1,
    ERR_INVALID_COMMAND = 2,
    ERR_PARAM_ERROR = 3,
    ERR_BUSY = 4,
    ERR_TIMEOUT = 5,
    ERR_NOT_SUPPORTED = 6,
    ERR_NOT_READY = 7,
    ERR_HARDWARE_ERROR = 8,
};
enum DeviceId : int32_t { DEVICE_UNSPECIFIED = 0, DEVICE_LEFT = 2, DEVICE_RIGHT = 3 };
enum BatteryStatus : int32_t {
    BATTERY_STATUS_UNSPECIFIED = 0,
    BATTERY_STATUS_CHARGING = 1,
    BATTERY_STATUS_FULL = 2,
    BATTERY_STATUS_FAULT = 3,
};
// The three mode enumerations share their values: 0 calibrated, 1 raw, 2 both.
enum SensorMode : int32_t { MODE_CALIBRATED = 0, MODE_RAW = 1, MODE_BOTH = 2 };
enum EventType : int32_t {
    EVENT_NONE = 0,
    EVENT_MANUAL_POWER_OFF = 1,
    EVENT_LOW_BATTERY_POWER_OFF = 2,
    EVENT_TIMEOUT_POWER_OFF = 3,
    EVENT_CHARGING_CONNECTED = 4,
    EVENT_CHARGING_DISCONNECTED = 5,
    EVENT_WEAR_ON = 6,
    EVENT_WEAR_OFF = 7,
    EVENT_CALIBRATION_SUCCESS = 8,
    EVENT_CALIBRATION_FAILED = 9,
};
enum OtaState : int32_t {
    OTA_STATE_UNSPECIFIED = 0,
    OTA_DOWNLOADING = 1,
    OTA_DOWNLOAD_FINISHED = 2,
    OTA_VERIFYING = 3,
    OTA_REBOOTING = 4,
    OTA_ABORT = 5,
};
enum OtaResult : int32_t {
    OTA_RESULT_OK = 0,
    OTA_RESULT_ERR_UNKNOWN = 1,
    OTA_RESULT_ERR_CHECKSUM = 2,
    OTA_RESULT_ERR_FLASH = 3,
    OTA_RESULT_ERR_SIZE = 4,
    OTA_RESULT_ERR_VERSION = 5,
    OTA_RESULT_ERR_LOW_BATTERY = 6,
    OTA_RESULT_ERR_BUSY = 7,
};
enum StreamCommand : int32_t { STREAM_COMMAND_UNSPECIFIED = 0, STREAM_START = 1, STREAM_STOP = 2 };
enum OtaCommand : int32_t {
    OTA_CMD_UNSPECIFIED = 0,
    OTA_CMD_START = 1,
    OTA_CMD_VERIFY = 2,
    OTA_CMD_REBOOT = 3,
};

// ---- sub-messages ----------------------------------------------------------

struct DeviceInfo {
    int32_t device_id = 0;      // 1
    std::string serial_number;  // 2
    uint32_t product_id = 0;    // 3
    std::string model_name;     // 4
    std::string fw_version;     // 5
    std::string hw_version;     // 6
    std::string git_commit;     // 7
    std::string mac;            // 8
    bool operator==(const DeviceInfo&) const = default;
};

struct RuntimeInfo {
    uint64_t boot_time = 0;  // 1
    uint64_t uptime_ms = 0;  // 2
    bool operator==(const RuntimeInfo&) const = default;
};

struct BatteryData {
    uint32_t battery_pct = 0;  // 1
    uint32_t voltage_mv = 0;   // 2
    int32_t status = 0;        // 3 BatteryStatus
    bool operator==(const BatteryData&) const = default;
};

struct ImuOffset {
    int32_t acc_offset_x = 0, acc_offset_y = 0, acc_offset_z = 0;     // 1-3
    int32_t gyro_offset_x = 0, gyro_offset_y = 0, gyro_offset_z = 0;  // 4-6
    bool operator==(const ImuOffset&) const = default;
};

struct ImuConfig {
    bool acc_subscription = false;        // 1
    bool gyro_subscription = false;       // 2
    uint32_t sample_rate_hz = 0;          // 3
    int32_t mode = 0;                     // 4 ImuMode
    std::optional<ImuOffset> imu_offset;  // 5
    bool operator==(const ImuConfig&) const = default;
};

struct PressureConfig {
    bool subscription = false;    // 1
    uint32_t sample_rate_hz = 0;  // 2
    int32_t mode = 0;             // 3 PressureMode
    bool operator==(const PressureConfig&) const = default;
};

struct ShearOffset {
    int32_t shear_offset_x = 0;  // 1
    int32_t shear_offset_y = 0;  // 2
    bool operator==(const ShearOffset&) const = default;
};

struct ShearConfig {
    bool subscription = false;                // 1
    uint32_t sample_rate_hz = 0;              // 2
    int32_t mode = 0;                         // 3 ShearMode
    std::optional<ShearOffset> shear_offset;  // 4
    bool operator==(const ShearConfig&) const = default;
};

struct SensorConfig {
    std::optional<ImuConfig> imu_config;            // 1
    std::optional<PressureConfig> pressure_config;  // 2
    std::optional<ShearConfig> shear_config;        // 3
    bool operator==(const SensorConfig&) const = default;
};

struct DeviceStatus {
    bool is_wearing = false;            // 1
    bool imu_calibrated = false;        // 2
    bool pressure_calibrated = false;   // 3
    bool shear_calibrated = false;      // 4
    uint32_t hardware_error_flags = 0;  // 5
    bool operator==(const DeviceStatus&) const = default;
};

struct FactoryConfig {
    std::string serial_number;  // 1
    int32_t device_id = 0;      // 2 DeviceId
    std::string model_name;     // 3
    std::string mac_address;    // 4
    std::string factory_key;    // 7 (5 and 6 unused)
    bool operator==(const FactoryConfig&) const = default;
};

struct ImuData {
    int32_t acc_x = 0, acc_y = 0, acc_z = 0;                 // 1-3
    int32_t gyro_x = 0, gyro_y = 0, gyro_z = 0;              // 4-6
    int32_t raw_acc_x = 0, raw_acc_y = 0, raw_acc_z = 0;     // 7-9
    int32_t raw_gyro_x = 0, raw_gyro_y = 0, raw_gyro_z = 0;  // 10-12
    float acc_scale = 0.0f;                                  // 13, milli-g per count; 0 means the default
    float gyro_scale = 0.0f;                                 // 14, dps per count; 0 means the default
    bool operator==(const ImuData&) const = default;
};

struct PressureData {
    std::vector<int32_t> pressure;      // 1
    std::vector<int32_t> raw_pressure;  // 2
    bool operator==(const PressureData&) const = default;
};

struct ShearData {
    std::vector<int32_t> shear_force_x;  // 1
    std::vector<int32_t> shear_force_y;  // 2
    std::vector<int32_t> raw_shear_x;    // 3
    std::vector<int32_t> raw_shear_y;    // 4
    bool operator==(const ShearData&) const = default;
};

struct SensorData {
    int32_t device_id = 0;                      // 1 DeviceId
    uint32_t timestamp_ms = 0;                  // 2
    uint32_t seq_num = 0;                       // 3
    std::optional<ImuData> imu_data;            // 10
    std::optional<PressureData> pressure_data;  // 11
    std::optional<ShearData> shear_data;        // 12
    std::optional<BatteryData> battery_data;    // 20
    bool operator==(const SensorData&) const = default;
};

struct DeviceEvent {
    uint32_t timestamp_ms = 0;  // 1
    int32_t type = 0;           // 2 EventType
    bool operator==(const DeviceEvent&) const = default;
};

struct OtaResp {
    int32_t state = 0;    // 1 OtaState
    uint32_t offset = 0;  // 2
    int32_t result = 0;   // 3 OtaResult
    bool operator==(const OtaResp&) const = default;
};

struct StreamControl {
    int32_t command = 0;  // 1 StreamCommand
    bool operator==(const StreamControl&) const = default;
};

struct OtaCmd {
    int32_t cmd = 0;                 // 1 OtaCommand
    uint32_t fw_size = 0;            // 2
    uint32_t fw_crc32 = 0;           // 3
    std::vector<uint8_t> reserved4;  // 4 bytes
    uint32_t reserved5 = 0;          // 5
    uint32_t reserved6 = 0;          // 6
    bool operator==(const OtaCmd&) const = default;
};

struct OtaData {
    uint32_t offset = 0;        // 1
    std::vector<uint8_t> data;  // 2
    bool is_last = false;       // 3
    uint32_t chunk_index = 0;   // 4
    uint32_t crc32 = 0;         // 5
    bool operator==(const OtaData&) const = default;
};

// ---- envelopes -------------------------------------------------------------

// Device -> host. The top-level fields are independent (not a oneof).
struct InsoleResp {
    uint32_t msg_id = 0;                          // 1
    int32_t err_code = 0;                         // 2 ErrCode
    std::optional<DeviceInfo> device_info;        // 10
    std::optional<RuntimeInfo> runtime_info;      // 11
    std::optional<BatteryData> battery_data;      // 12
    std::optional<SensorConfig> sensor_config;    // 13
    std::optional<DeviceStatus> device_status;    // 14
    std::optional<FactoryConfig> factory_config;  // 15
    std::optional<SensorData> sensor_data;        // 30
    std::optional<DeviceEvent> device_event;      // 31
    std::optional<OtaResp> ota_resp;              // 50
    bool operator==(const InsoleResp&) const = default;
};

// Host -> device.
struct InsoleReq {
    uint32_t msg_id = 0;                              // 1
    uint64_t timestamp_ms = 0;                        // 2
    bool get_device_info = false;                     // 10
    bool get_runtime_info = false;                    // 11
    bool get_battery_data = false;                    // 12
    bool get_sensor_config = false;                   // 13
    bool get_device_status = false;                   // 14
    bool get_factory_config = false;                  // 15
    std::optional<SensorConfig> set_sensor_config;    // 30
    std::optional<StreamControl> stream_control;      // 31
    std::optional<FactoryConfig> set_factory_config;  // 32
    std::optional<OtaCmd> ota_cmd;                    // 50
    std::optional<OtaData> ota_data;                  // 51
    bool operator==(const InsoleReq&) const = default;
};

// ---- codec -----------------------------------------------------------------

// Exact encoded length of a message, sub-messages included.
size_t encoded_size(const InsoleReq& msg);
size_t encoded_size(const InsoleResp& msg);

// Append the encoding of msg to out (one resize, then one pass of writes).
void encode(const InsoleReq& msg, std::vector<uint8_t>& out);
void encode(const InsoleResp& msg, std::vector<uint8_t>& out);

// Convenience: the encoding as a new buffer.
std::vector<uint8_t> encode(const InsoleReq& msg);
std::vector<uint8_t> encode(const InsoleResp& msg);

// A decode failure. message is the whole text: "failed to decode Protobuf
// message: " + field path (innermost first, "Msg.field: " per step) + cause.
using DecodeError = Error;

// Decode one payload into out, which is first reset to the all-default
// message (its vectors keep their capacity, so a reused out allocates
// less). On failure out is left in an unspecified but valid state and the
// error is returned; nothing partial is to be used.
[[nodiscard]] Result<void, DecodeError> decode(std::span<const uint8_t> payload, InsoleResp& out);

// The request decoder exists for tests and tools.
[[nodiscard]] Result<void, DecodeError> decode(std::span<const uint8_t> payload, InsoleReq& out);

}  // namespace zvis::proto
