// The message schema as data: for each message, one list of its fields
// (number, member, schema name, names of enumeration values). The codec
// (messages.cpp) and the JSON writer (json.cpp) derive everything else from
// it at compile time: wire types, sizes, writes, the decode dispatch, resets,
// the "Msg.field" steps of decode errors, JSON keys and their order. Adding
// a field is one line here.
//
// The kind of a field follows from its member's type: uint32_t and uint64_t
// (unsigned varints; uint64 is a string in JSON), int32_t (sign-extended
// varint; an enumeration when it has names), bool, float (fixed 32 bits),
// std::string, std::vector<uint8_t> (bytes), std::vector<int32_t> (repeated
// int32, written packed) and std::optional<Sub> (a sub-message).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/messages.h"
#include "protocol/wire.h"

namespace zvis::proto::schema {

// Names of the values 1..N of an enumeration, as JSON writes them (0 is the
// unwritten default and has none here); "" marks a value without a name.
using Names = std::span<const std::string_view>;

// Entry k-1 names value k, because enum_name subtracts one: err_code 1 is UNKNOWN and 2 is
// INVALID_COMMAND. Appending a name gives the next value its text. Reordering the entries renames
// every value after the change in the JSON output.
inline constexpr std::string_view kErrCodeNames[] = {"UNKNOWN", "INVALID_COMMAND", "PARAM_ERROR", "BUSY",
                                                     "TIMEOUT", "NOT_SUPPORTED",   "NOT_READY",   "HARDWARE_ERROR"};
// The empty first entry leaves value 1 without a name, so enum_name returns empty for it and the
// JSON writer's enumeration check rejects a device id of 1. Values 2 and 3 are written as
// DEVICE_LEFT and DEVICE_RIGHT.
inline constexpr std::string_view kDeviceIdNames[] = {"", "DEVICE_LEFT", "DEVICE_RIGHT"};
inline constexpr std::string_view kBatteryStatusNames[] = {"BATTERY_STATUS_CHARGING", "BATTERY_STATUS_FULL",
                                                           "BATTERY_STATUS_FAULT"};
// Each sensor has its own mode table even though each gives 1 RAW and 2 BOTH, because every JSON
// name carries its message's prefix.
inline constexpr std::string_view kImuModeNames[] = {"IMU_MODE_RAW", "IMU_MODE_BOTH"};
inline constexpr std::string_view kPressureModeNames[] = {"PRESSURE_MODE_RAW", "PRESSURE_MODE_BOTH"};
inline constexpr std::string_view kShearModeNames[] = {"SHEAR_MODE_RAW", "SHEAR_MODE_BOTH"};
inline constexpr std::string_view kEventTypeNames[] = {
    "EVENT_MANUAL_POWER_OFF",   "EVENT_LOW_BATTERY_POWER_OFF", "EVENT_TIMEOUT_POWER_OFF",
    "EVENT_CHARGING_CONNECTED", "EVENT_CHARGING_DISCONNECTED", "EVENT_WEAR_ON",
    "EVENT_WEAR_OFF",           "EVENT_CALIBRATION_SUCCESS",   "EVENT_CALIBRATION_FAILED"};
inline constexpr std::string_view kOtaStateNames[] = {"DOWNLOADING", "DOWNLOAD_FINISHED", "VERIFYING", "REBOOTING",
                                                      "ABORT"};
inline constexpr std::string_view kOtaResultNames[] = {
    "OTA_RESULT_ERR_UNKNOWN", "OTA_RESULT_ERR_CHECKSUM",    "OTA_RESULT_ERR_FLASH", "OTA_RESULT_ERR_SIZE",
    "OTA_RESULT_ERR_VERSION", "OTA_RESULT_ERR_LOW_BATTERY", "OTA_RESULT_ERR_BUSY"};
inline constexpr std::string_view kStreamCommandNames[] = {"STREAM_START", "STREAM_STOP"};
inline constexpr std::string_view kOtaCommandNames[] = {"OTA_CMD_START", "OTA_CMD_VERIFY", "OTA_CMD_REBOOT"};

// Name of a non-zero value, or empty when the value has none.
constexpr std::string_view enum_name(int32_t value, Names names) {
    // The bounds are checked before the index is used. 0, negative values and values past the
    // table give empty, and the cast to size_t happens only once the value is known to be at least
    // 1. With kOtaCommandNames, 3 gives OTA_CMD_REBOOT and 4 gives empty.
    if (value < 1 || static_cast<size_t>(value) > names.size()) return {};
    return names[static_cast<size_t>(value) - 1];
}

// The JSON key of a field: its schema name in lower camel case (an
// underscore dropped, the letter after it raised).
struct JsonKey {
    // size counts only the characters written, with underscores excluded. A schema name may
    // therefore be longer than 32 as long as at most 32 characters remain.
    char text[32] = {};  // a longer name does not compile (write out of bounds)
    size_t size = 0;

    // Copies each character except underscores; the character after an underscore is raised only
    // when it is a to z. Example: acc_offset_x becomes accOffsetX, while reserved4 stays as it is,
    // and so does a digit that follows an underscore. The loop runs in constant evaluation, so the
    // keys cost nothing at run time.
    constexpr explicit JsonKey(std::string_view name) {
        bool raise = false;
        for (const char c : name) {
            if (c == '_') {
                raise = true;
                continue;
            }
            text[size++] = raise && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            raise = false;
        }
    }
    // The view points into this object's own text, so it is valid only as long as the JsonKey is.
    // The keys held in the static Fields lists last for the whole program.
    constexpr std::string_view view() const { return {text, size}; }
};

// Detects a sub-message member, that is, a std::optional of a message. The nested type, which the
// codec and the writer recurse into, exists only in the optional case, so naming it for any other
// member type does not compile.
template <class T>
struct SubMessage {
    static constexpr bool value = false;
};
template <class S>
struct SubMessage<std::optional<S>> {
    static constexpr bool value = true;
    using type = S;
};
template <class T>
inline constexpr bool kIsMessage = SubMessage<T>::value;

using Packed = std::vector<int32_t>;

// The member types the codec and the JSON writer know (see the top).
template <class T>
inline constexpr bool kKnownKind =
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, bool> || std::is_same_v<T, float> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, Packed> || kIsMessage<T>;

// One schema entry. The member pointer lets generic code read or set m.*member for any message.
// number is the field number used in the encoding. json holds the key already converted from name.
template <class M, class T>
struct Field {
    uint32_t number;
    T M::*member;
    std::string_view name;  // as in the schema: decode error steps
    Names names;            // enumerations only
    JsonKey json;
};

// The static_assert stops the build at the schema line that introduces a member type with no wire
// form. names defaults to empty, and an empty names is what marks a field as not an enumeration,
// both for the JSON writer and for its enumeration check.
template <class M, class T>
constexpr Field<M, T> field(uint32_t number, T M::*member, std::string_view name, Names names = {}) {
    static_assert(kKnownKind<T>, "a member type without a wire form here");
    return {number, member, name, names, JsonKey(name)};
}

// Specialised below for every message: its name and its fields in field
// number order (the order they are written in).
template <class M>
struct Fields;

// name starts the Msg.field step of a decode error, for example DeviceInfo.device_id. device_id is
// the only enumeration field of this message.
template <>
struct Fields<DeviceInfo> {
    static constexpr std::string_view name = "DeviceInfo";
    static constexpr auto list = std::tuple{
        field(1, &DeviceInfo::device_id, "device_id", kDeviceIdNames),
        field(2, &DeviceInfo::serial_number, "serial_number"),
        field(3, &DeviceInfo::product_id, "product_id"),
        field(4, &DeviceInfo::model_name, "model_name"),
        field(5, &DeviceInfo::fw_version, "fw_version"),
        field(6, &DeviceInfo::hw_version, "hw_version"),
        field(7, &DeviceInfo::git_commit, "git_commit"),
        field(8, &DeviceInfo::mac, "mac"),
    };
};

template <>
struct Fields<RuntimeInfo> {
    static constexpr std::string_view name = "RuntimeInfo";
    static constexpr auto list = std::tuple{
        field(1, &RuntimeInfo::boot_time, "boot_time"),
        field(2, &RuntimeInfo::uptime_ms, "uptime_ms"),
    };
};

template <>
struct Fields<BatteryData> {
    static constexpr std::string_view name = "BatteryData";
    // status 1 is BATTERY_STATUS_CHARGING and 3 is BATTERY_STATUS_FAULT; a status of 0 is left out
    // of the JSON.
    static constexpr auto list = std::tuple{
        field(1, &BatteryData::battery_pct, "battery_pct"),
        field(2, &BatteryData::voltage_mv, "voltage_mv"),
        field(3, &BatteryData::status, "status", kBatteryStatusNames),
    };
};

template <>
struct Fields<ImuOffset> {
    static constexpr std::string_view name = "ImuOffset";
    // Two entries share each source line. The tuple order, which is also the write order, still
    // follows the numbers 1 to 6.
    static constexpr auto list = std::tuple{
        field(1, &ImuOffset::acc_offset_x, "acc_offset_x"),   field(2, &ImuOffset::acc_offset_y, "acc_offset_y"),
        field(3, &ImuOffset::acc_offset_z, "acc_offset_z"),   field(4, &ImuOffset::gyro_offset_x, "gyro_offset_x"),
        field(5, &ImuOffset::gyro_offset_y, "gyro_offset_y"), field(6, &ImuOffset::gyro_offset_z, "gyro_offset_z"),
    };
};

template <>
struct Fields<ImuConfig> {
    static constexpr std::string_view name = "ImuConfig";
    // mode 1 is IMU_MODE_RAW and 2 is IMU_MODE_BOTH; any other non-zero mode fails the JSON
    // enumeration check.
    static constexpr auto list = std::tuple{
        field(1, &ImuConfig::acc_subscription, "acc_subscription"),
        field(2, &ImuConfig::gyro_subscription, "gyro_subscription"),
        field(3, &ImuConfig::sample_rate_hz, "sample_rate_hz"),
        field(4, &ImuConfig::mode, "mode", kImuModeNames),
        field(5, &ImuConfig::imu_offset, "imu_offset"),
    };
};

template <>
struct Fields<PressureConfig> {
    static constexpr std::string_view name = "PressureConfig";
    static constexpr auto list = std::tuple{
        field(1, &PressureConfig::subscription, "subscription"),
        field(2, &PressureConfig::sample_rate_hz, "sample_rate_hz"),
        field(3, &PressureConfig::mode, "mode", kPressureModeNames),
    };
};

template <>
struct Fields<ShearOffset> {
    static constexpr std::string_view name = "ShearOffset";
    static constexpr auto list = std::tuple{
        field(1, &ShearOffset::shear_offset_x, "shear_offset_x"),
        field(2, &ShearOffset::shear_offset_y, "shear_offset_y"),
    };
};

template <>
struct Fields<ShearConfig> {
    static constexpr std::string_view name = "ShearConfig";
    static constexpr auto list = std::tuple{
        field(1, &ShearConfig::subscription, "subscription"),
        field(2, &ShearConfig::sample_rate_hz, "sample_rate_hz"),
        field(3, &ShearConfig::mode, "mode", kShearModeNames),
        field(4, &ShearConfig::shear_offset, "shear_offset"),
    };
};

template <>
struct Fields<SensorConfig> {
    static constexpr std::string_view name = "SensorConfig";
    static constexpr auto list = std::tuple{
        field(1, &SensorConfig::imu_config, "imu_config"),
        field(2, &SensorConfig::pressure_config, "pressure_config"),
        field(3, &SensorConfig::shear_config, "shear_config"),
    };
};

template <>
struct Fields<DeviceStatus> {
    static constexpr std::string_view name = "DeviceStatus";
    static constexpr auto list = std::tuple{
        field(1, &DeviceStatus::is_wearing, "is_wearing"),
        field(2, &DeviceStatus::imu_calibrated, "imu_calibrated"),
        field(3, &DeviceStatus::pressure_calibrated, "pressure_calibrated"),
        field(4, &DeviceStatus::shear_calibrated, "shear_calibrated"),
        field(5, &DeviceStatus::hardware_error_flags, "hardware_error_flags"),
    };
};

template <>
struct Fields<FactoryConfig> {
    static constexpr std::string_view name = "FactoryConfig";
    // The numbers jump from 4 to 7. The number given on each entry, not its tuple position, is the
    // field number, and 5 and 6 are not in this list.
    static constexpr auto list = std::tuple{
        field(1, &FactoryConfig::serial_number, "serial_number"),
        field(2, &FactoryConfig::device_id, "device_id", kDeviceIdNames),
        field(3, &FactoryConfig::model_name, "model_name"),
        field(4, &FactoryConfig::mac_address, "mac_address"),
        field(7, &FactoryConfig::factory_key, "factory_key"),
    };
};

template <>
struct Fields<ImuData> {
    static constexpr std::string_view name = "ImuData";
    // acc_scale and gyro_scale (numbers 13 and 14) are the scales that turn counts into physical
    // values. A 0 in either stands for the defaults in imu_units.h.
    static constexpr auto list = std::tuple{
        field(1, &ImuData::acc_x, "acc_x"),
        field(2, &ImuData::acc_y, "acc_y"),
        field(3, &ImuData::acc_z, "acc_z"),
        field(4, &ImuData::gyro_x, "gyro_x"),
        field(5, &ImuData::gyro_y, "gyro_y"),
        field(6, &ImuData::gyro_z, "gyro_z"),
        field(7, &ImuData::raw_acc_x, "raw_acc_x"),
        field(8, &ImuData::raw_acc_y, "raw_acc_y"),
        field(9, &ImuData::raw_acc_z, "raw_acc_z"),
        field(10, &ImuData::raw_gyro_x, "raw_gyro_x"),
        field(11, &ImuData::raw_gyro_y, "raw_gyro_y"),
        field(12, &ImuData::raw_gyro_z, "raw_gyro_z"),
        field(13, &ImuData::acc_scale, "acc_scale"),
        field(14, &ImuData::gyro_scale, "gyro_scale"),
    };
};

template <>
struct Fields<PressureData> {
    static constexpr std::string_view name = "PressureData";
    static constexpr auto list = std::tuple{
        field(1, &PressureData::pressure, "pressure"),
        field(2, &PressureData::raw_pressure, "raw_pressure"),
    };
};

template <>
struct Fields<ShearData> {
    static constexpr std::string_view name = "ShearData";
    static constexpr auto list = std::tuple{
        field(1, &ShearData::shear_force_x, "shear_force_x"),
        field(2, &ShearData::shear_force_y, "shear_force_y"),
        field(3, &ShearData::raw_shear_x, "raw_shear_x"),
        field(4, &ShearData::raw_shear_y, "raw_shear_y"),
    };
};

template <>
struct Fields<SensorData> {
    static constexpr std::string_view name = "SensorData";
    // The numbers jump from 3 to 10 and from 12 to 20. The list is kept in number order, so a new
    // field goes where its number falls, not at the end.
    static constexpr auto list = std::tuple{
        field(1, &SensorData::device_id, "device_id", kDeviceIdNames),
        field(2, &SensorData::timestamp_ms, "timestamp_ms"),
        field(3, &SensorData::seq_num, "seq_num"),
        field(10, &SensorData::imu_data, "imu_data"),
        field(11, &SensorData::pressure_data, "pressure_data"),
        field(12, &SensorData::shear_data, "shear_data"),
        field(20, &SensorData::battery_data, "battery_data"),
    };
};

template <>
struct Fields<DeviceEvent> {
    static constexpr std::string_view name = "DeviceEvent";
    static constexpr auto list = std::tuple{
        field(1, &DeviceEvent::timestamp_ms, "timestamp_ms"),
        field(2, &DeviceEvent::type, "type", kEventTypeNames),
    };
};

template <>
struct Fields<OtaResp> {
    static constexpr std::string_view name = "OtaResp";
    static constexpr auto list = std::tuple{
        field(1, &OtaResp::state, "state", kOtaStateNames),
        field(2, &OtaResp::offset, "offset"),
        field(3, &OtaResp::result, "result", kOtaResultNames),
    };
};

template <>
struct Fields<StreamControl> {
    static constexpr std::string_view name = "StreamControl";
    static constexpr auto list = std::tuple{
        field(1, &StreamControl::command, "command", kStreamCommandNames),
    };
};

template <>
struct Fields<OtaCmd> {
    static constexpr std::string_view name = "OtaCmd";
    // reserved4 to reserved6 are ordinary fields of their member's kind, so they are encoded like
    // any other field.
    static constexpr auto list = std::tuple{
        field(1, &OtaCmd::cmd, "cmd", kOtaCommandNames), field(2, &OtaCmd::fw_size, "fw_size"),
        field(3, &OtaCmd::fw_crc32, "fw_crc32"),         field(4, &OtaCmd::reserved4, "reserved4"),
        field(5, &OtaCmd::reserved5, "reserved5"),       field(6, &OtaCmd::reserved6, "reserved6"),
    };
};

template <>
struct Fields<OtaData> {
    static constexpr std::string_view name = "OtaData";
    static constexpr auto list = std::tuple{
        field(1, &OtaData::offset, "offset"),   field(2, &OtaData::data, "data"),
        field(3, &OtaData::is_last, "is_last"), field(4, &OtaData::chunk_index, "chunk_index"),
        field(5, &OtaData::crc32, "crc32"),
    };
};

template <>
struct Fields<InsoleResp> {
    static constexpr std::string_view name = "InsoleResp";
    // The JSON entry points start from this message. The enumeration check walks err_code and then
    // every enumeration in the sub-messages that are present, in this field order, and reports the
    // first value without a name.
    static constexpr auto list = std::tuple{
        field(1, &InsoleResp::msg_id, "msg_id"),
        field(2, &InsoleResp::err_code, "err_code", kErrCodeNames),
        field(10, &InsoleResp::device_info, "device_info"),
        field(11, &InsoleResp::runtime_info, "runtime_info"),
        field(12, &InsoleResp::battery_data, "battery_data"),
        field(13, &InsoleResp::sensor_config, "sensor_config"),
        field(14, &InsoleResp::device_status, "device_status"),
        field(15, &InsoleResp::factory_config, "factory_config"),
        field(30, &InsoleResp::sensor_data, "sensor_data"),
        field(31, &InsoleResp::device_event, "device_event"),
        field(50, &InsoleResp::ota_resp, "ota_resp"),
    };
};

template <>
struct Fields<InsoleReq> {
    static constexpr std::string_view name = "InsoleReq";
    // This is the host's request. The JSON entry points take InsoleResp only, so this list feeds
    // the codec alone.
    static constexpr auto list = std::tuple{
        field(1, &InsoleReq::msg_id, "msg_id"),
        field(2, &InsoleReq::timestamp_ms, "timestamp_ms"),
        field(10, &InsoleReq::get_device_info, "get_device_info"),
        field(11, &InsoleReq::get_runtime_info, "get_runtime_info"),
        field(12, &InsoleReq::get_battery_data, "get_battery_data"),
        field(13, &InsoleReq::get_sensor_config, "get_sensor_config"),
        field(14, &InsoleReq::get_device_status, "get_device_status"),
        field(15, &InsoleReq::get_factory_config, "get_factory_config"),
        field(30, &InsoleReq::set_sensor_config, "set_sensor_config"),
        field(31, &InsoleReq::stream_control, "stream_control"),
        field(32, &InsoleReq::set_factory_config, "set_factory_config"),
        field(50, &InsoleReq::ota_cmd, "ota_cmd"),
        field(51, &InsoleReq::ota_data, "ota_data"),
    };
};

// ---- access ------------------------------------------------------------------

template <class M>
inline constexpr size_t kCount = std::tuple_size_v<decltype(Fields<M>::list)>;

// Field I of M, usable in constant expressions.
template <class M, size_t I>
inline constexpr const auto& kField = std::get<I>(Fields<M>::list);

// The member's type of field I.
template <class M, size_t I>
using FieldType = std::remove_cvref_t<decltype(std::declval<M&>().*kField<M, I>.member)>;

// Calls f(std::integral_constant<size_t, I>) for every field, in order.
template <class M, class F>
constexpr void for_each_field(F&& f) {
    // A lambda over an index pack that is called at once. The fold over the comma operator calls f
    // for 0, 1 and so on in order, each time with a distinct integral_constant type. f can
    // therefore use i as a template argument (kField<M, i>, FieldType<M, i>) and choose code with
    // if constexpr. With kCount 0, f is never called.
    [&]<size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<size_t, I>{}), ...); }
    (std::make_index_sequence<kCount<M>>{});
}

// The wire type a field is declared with. A repeated int32 is declared with
// that of its element; its packed form (LEN) is accepted as well.
template <class T>
constexpr wire::WireType wire_type() {
    // float is the only fixed 32-bit kind. Strings, bytes and sub-messages are length-delimited.
    // Every other known kind is a varint, including uint64, bool, and Packed through its int32
    // element.
    if constexpr (std::is_same_v<T, float>) return wire::I32;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>> || kIsMessage<T>)
        return wire::LEN;
    return wire::VARINT;
}

// Whether M has a repeated field, and whether M or a sub-message below it
// has one: such vectors are carried over when a record is decoded again.
template <class M>
constexpr bool has_packed() {
    // Looks at direct members only; a Packed member inside a sub-message is left to holds_packed.
    bool any = false;
    for_each_field<M>([&](auto i) { any = any || std::is_same_v<FieldType<M, i>, Packed>; });
    return any;
}
template <class M>
constexpr bool holds_packed() {
    // Starts from M's own fields and adds each sub-message type's answer recursively, so a Packed
    // member any number of levels down makes the outer message true.
    bool any = has_packed<M>();
    for_each_field<M>([&](auto i) {
        using T = FieldType<M, i>;
        // The if constexpr keeps SubMessage<T>::type from being named for a member that is not a
        // message, where it does not exist.
        if constexpr (kIsMessage<T>) any = any || holds_packed<typename SubMessage<T>::type>();
    });
    return any;
}

}  // namespace zvis::proto::schema
