// The codec of the insole messages, written out per message.
//
// Encoding is two passes over the value: body_size() gives the exact length
// and records the length of every sub-message and packed list on the way,
// write() then fills the buffer that was grown once, taking those lengths
// back in the same order.
//
// Decoding switches on the whole key, so the declared wire type of every
// field is checked by the case label itself; keys that no case takes go to
// wire::other_field (wrong wire type of a known field, or an unknown field
// to skip).
#include "protocol/messages.h"

#include <cassert>

#include "protocol/wire.h"

namespace zvis::proto {
namespace {

using wire::DecodeContext;
using wire::FieldInfo;
using wire::Reader;
using wire::WireType;

constexpr uint32_t kv(uint32_t field) { return wire::make_key(field, wire::VARINT); }
constexpr uint32_t kl(uint32_t field) { return wire::make_key(field, wire::LEN); }
constexpr uint32_t kf(uint32_t field) { return wire::make_key(field, wire::I32); }

// Lengths of the present sub-messages and non-empty packed lists of one
// message, in the order the write pass meets them: the size pass records
// each once, the write pass reads them back instead of recomputing. The
// schema bounds their number (an InsoleResp with every field present has 24).
class Lengths {
public:
    size_t claim() {
        assert(count_ < kMax);
        return count_++;
    }
    void set(size_t slot, size_t len) { len_[slot] = len; }
    size_t next() { return len_[read_++]; }

private:
    static constexpr size_t kMax = 32;
    size_t len_[kMax];
    size_t count_ = 0;
    size_t read_ = 0;
};

// The per-message functions call each other through templates; declared
// here so that every overload is visible to them.
size_t body_size(const DeviceInfo& m, Lengths& lens);
size_t body_size(const RuntimeInfo& m, Lengths& lens);
size_t body_size(const BatteryData& m, Lengths& lens);
size_t body_size(const ImuOffset& m, Lengths& lens);
size_t body_size(const ShearOffset& m, Lengths& lens);
size_t body_size(const ImuConfig& m, Lengths& lens);
size_t body_size(const PressureConfig& m, Lengths& lens);
size_t body_size(const ShearConfig& m, Lengths& lens);
size_t body_size(const SensorConfig& m, Lengths& lens);
size_t body_size(const DeviceStatus& m, Lengths& lens);
size_t body_size(const FactoryConfig& m, Lengths& lens);
size_t body_size(const ImuData& m, Lengths& lens);
size_t body_size(const PressureData& m, Lengths& lens);
size_t body_size(const ShearData& m, Lengths& lens);
size_t body_size(const SensorData& m, Lengths& lens);
size_t body_size(const DeviceEvent& m, Lengths& lens);
size_t body_size(const OtaResp& m, Lengths& lens);
size_t body_size(const StreamControl& m, Lengths& lens);
size_t body_size(const OtaCmd& m, Lengths& lens);
size_t body_size(const OtaData& m, Lengths& lens);
size_t body_size(const InsoleResp& m, Lengths& lens);
size_t body_size(const InsoleReq& m, Lengths& lens);
uint8_t* write(uint8_t* p, const DeviceInfo& m, Lengths& lens);
uint8_t* write(uint8_t* p, const RuntimeInfo& m, Lengths& lens);
uint8_t* write(uint8_t* p, const BatteryData& m, Lengths& lens);
uint8_t* write(uint8_t* p, const ImuOffset& m, Lengths& lens);
uint8_t* write(uint8_t* p, const ShearOffset& m, Lengths& lens);
uint8_t* write(uint8_t* p, const ImuConfig& m, Lengths& lens);
uint8_t* write(uint8_t* p, const PressureConfig& m, Lengths& lens);
uint8_t* write(uint8_t* p, const ShearConfig& m, Lengths& lens);
uint8_t* write(uint8_t* p, const SensorConfig& m, Lengths& lens);
uint8_t* write(uint8_t* p, const DeviceStatus& m, Lengths& lens);
uint8_t* write(uint8_t* p, const FactoryConfig& m, Lengths& lens);
uint8_t* write(uint8_t* p, const ImuData& m, Lengths& lens);
uint8_t* write(uint8_t* p, const PressureData& m, Lengths& lens);
uint8_t* write(uint8_t* p, const ShearData& m, Lengths& lens);
uint8_t* write(uint8_t* p, const SensorData& m, Lengths& lens);
uint8_t* write(uint8_t* p, const DeviceEvent& m, Lengths& lens);
uint8_t* write(uint8_t* p, const OtaResp& m, Lengths& lens);
uint8_t* write(uint8_t* p, const StreamControl& m, Lengths& lens);
uint8_t* write(uint8_t* p, const OtaCmd& m, Lengths& lens);
uint8_t* write(uint8_t* p, const OtaData& m, Lengths& lens);
uint8_t* write(uint8_t* p, const InsoleResp& m, Lengths& lens);
uint8_t* write(uint8_t* p, const InsoleReq& m, Lengths& lens);
struct Spares;
bool merge(Reader& r, DeviceInfo& m, DecodeContext& ctx);
bool merge(Reader& r, RuntimeInfo& m, DecodeContext& ctx);
bool merge(Reader& r, BatteryData& m, DecodeContext& ctx);
bool merge(Reader& r, ImuOffset& m, DecodeContext& ctx);
bool merge(Reader& r, ShearOffset& m, DecodeContext& ctx);
bool merge(Reader& r, ImuConfig& m, DecodeContext& ctx);
bool merge(Reader& r, PressureConfig& m, DecodeContext& ctx);
bool merge(Reader& r, ShearConfig& m, DecodeContext& ctx);
bool merge(Reader& r, SensorConfig& m, DecodeContext& ctx);
bool merge(Reader& r, DeviceStatus& m, DecodeContext& ctx);
bool merge(Reader& r, FactoryConfig& m, DecodeContext& ctx);
bool merge(Reader& r, ImuData& m, DecodeContext& ctx);
bool merge(Reader& r, PressureData& m, DecodeContext& ctx);
bool merge(Reader& r, ShearData& m, DecodeContext& ctx);
bool merge(Reader& r, SensorData& m, DecodeContext& ctx, Spares& spares);
bool merge(Reader& r, DeviceEvent& m, DecodeContext& ctx);
bool merge(Reader& r, OtaResp& m, DecodeContext& ctx);
bool merge(Reader& r, StreamControl& m, DecodeContext& ctx);
bool merge(Reader& r, OtaCmd& m, DecodeContext& ctx);
bool merge(Reader& r, OtaData& m, DecodeContext& ctx);
bool merge(Reader& r, InsoleResp& m, DecodeContext& ctx, Spares& spares);
bool merge(Reader& r, InsoleReq& m, DecodeContext& ctx);

// ---- field sizes (0 when the field holds its default and is skipped) ---------

size_t size_u64(uint32_t field, uint64_t v) { return v ? wire::key_size(field) + wire::varint_size(v) : 0; }
size_t size_i32(uint32_t field, int32_t v) { return v ? wire::key_size(field) + wire::int32_size(v) : 0; }
size_t size_bool(uint32_t field, bool v) { return v ? wire::key_size(field) + 1 : 0; }
size_t size_float(uint32_t field, float v) { return v != 0.0f ? wire::key_size(field) + 4 : 0; }
size_t size_len(uint32_t field, size_t len) { return wire::key_size(field) + wire::varint_size(len) + len; }
size_t size_bytes(uint32_t field, size_t len) { return len ? size_len(field, len) : 0; }

size_t packed_body(const std::vector<int32_t>& v) {
    size_t n = 0;
    for (int32_t x : v) n += wire::int32_size(x);
    return n;
}
size_t size_packed(uint32_t field, const std::vector<int32_t>& v, Lengths& lens) {
    if (v.empty()) return 0;
    const size_t len = packed_body(v);
    lens.set(lens.claim(), len);
    return size_len(field, len);
}

// ---- field writers (each returns the position after what it wrote) -----------

using wire::put_varint;

uint8_t* put_u64(uint8_t* p, uint32_t field, uint64_t v) {
    if (!v) return p;
    p = put_varint(p, kv(field));
    return put_varint(p, v);
}
uint8_t* put_i32(uint8_t* p, uint32_t field, int32_t v) {
    if (!v) return p;
    p = put_varint(p, kv(field));
    return put_varint(p, wire::sign_extend(v));
}
uint8_t* put_bool(uint8_t* p, uint32_t field, bool v) {
    if (!v) return p;
    p = put_varint(p, kv(field));
    *p = 1;
    return p + 1;
}
uint8_t* put_float(uint8_t* p, uint32_t field, float v) {
    if (v == 0.0f) return p;  // also skips -0.0; a NaN compares unequal and is written
    p = put_varint(p, kf(field));
    return wire::put_fixed32(p, std::bit_cast<uint32_t>(v));
}
uint8_t* put_bytes(uint8_t* p, uint32_t field, const void* data, size_t len) {
    if (!len) return p;
    p = put_varint(p, kl(field));
    p = put_varint(p, len);
    return wire::put_raw(p, data, len);
}
uint8_t* put_string(uint8_t* p, uint32_t field, const std::string& s) {
    return put_bytes(p, field, s.data(), s.size());
}
uint8_t* put_bytes(uint8_t* p, uint32_t field, const std::vector<uint8_t>& b) {
    return put_bytes(p, field, b.data(), b.size());
}
uint8_t* put_packed(uint8_t* p, uint32_t field, const std::vector<int32_t>& v, Lengths& lens) {
    if (v.empty()) return p;
    p = put_varint(p, kl(field));
    p = put_varint(p, lens.next());
    for (int32_t x : v) p = put_varint(p, wire::sign_extend(x));
    return p;
}

// ---- body sizes ----------------------------------------------------------------

size_t body_size(const DeviceInfo& m, Lengths&) {
    return size_i32(1, m.device_id) + size_bytes(2, m.serial_number.size()) + size_u64(3, m.product_id) +
           size_bytes(4, m.model_name.size()) + size_bytes(5, m.fw_version.size()) +
           size_bytes(6, m.hw_version.size()) + size_bytes(7, m.git_commit.size()) + size_bytes(8, m.mac.size());
}
size_t body_size(const RuntimeInfo& m, Lengths&) { return size_u64(1, m.boot_time) + size_u64(2, m.uptime_ms); }
size_t body_size(const BatteryData& m, Lengths&) {
    return size_u64(1, m.battery_pct) + size_u64(2, m.voltage_mv) + size_i32(3, m.status);
}
size_t body_size(const ImuOffset& m, Lengths&) {
    return size_i32(1, m.acc_offset_x) + size_i32(2, m.acc_offset_y) + size_i32(3, m.acc_offset_z) +
           size_i32(4, m.gyro_offset_x) + size_i32(5, m.gyro_offset_y) + size_i32(6, m.gyro_offset_z);
}
size_t body_size(const ShearOffset& m, Lengths&) {
    return size_i32(1, m.shear_offset_x) + size_i32(2, m.shear_offset_y);
}

template <class M>
size_t size_message(uint32_t field, const std::optional<M>& m, Lengths& lens) {
    if (!m) return 0;
    const size_t slot = lens.claim();  // before the nested ones: pre-order
    const size_t len = body_size(*m, lens);
    lens.set(slot, len);
    return size_len(field, len);
}

size_t body_size(const ImuConfig& m, Lengths& lens) {
    return size_bool(1, m.acc_subscription) + size_bool(2, m.gyro_subscription) + size_u64(3, m.sample_rate_hz) +
           size_i32(4, m.mode) + size_message(5, m.imu_offset, lens);
}
size_t body_size(const PressureConfig& m, Lengths&) {
    return size_bool(1, m.subscription) + size_u64(2, m.sample_rate_hz) + size_i32(3, m.mode);
}
size_t body_size(const ShearConfig& m, Lengths& lens) {
    return size_bool(1, m.subscription) + size_u64(2, m.sample_rate_hz) + size_i32(3, m.mode) +
           size_message(4, m.shear_offset, lens);
}
size_t body_size(const SensorConfig& m, Lengths& lens) {
    return size_message(1, m.imu_config, lens) + size_message(2, m.pressure_config, lens) +
           size_message(3, m.shear_config, lens);
}
size_t body_size(const DeviceStatus& m, Lengths&) {
    return size_bool(1, m.is_wearing) + size_bool(2, m.imu_calibrated) + size_bool(3, m.pressure_calibrated) +
           size_bool(4, m.shear_calibrated) + size_u64(5, m.hardware_error_flags);
}
size_t body_size(const FactoryConfig& m, Lengths&) {
    return size_bytes(1, m.serial_number.size()) + size_i32(2, m.device_id) + size_bytes(3, m.model_name.size()) +
           size_bytes(4, m.mac_address.size()) + size_bytes(7, m.factory_key.size());
}
size_t body_size(const ImuData& m, Lengths&) {
    return size_i32(1, m.acc_x) + size_i32(2, m.acc_y) + size_i32(3, m.acc_z) + size_i32(4, m.gyro_x) +
           size_i32(5, m.gyro_y) + size_i32(6, m.gyro_z) + size_i32(7, m.raw_acc_x) + size_i32(8, m.raw_acc_y) +
           size_i32(9, m.raw_acc_z) + size_i32(10, m.raw_gyro_x) + size_i32(11, m.raw_gyro_y) +
           size_i32(12, m.raw_gyro_z) + size_float(13, m.acc_scale) + size_float(14, m.gyro_scale);
}
size_t body_size(const PressureData& m, Lengths& lens) {
    return size_packed(1, m.pressure, lens) + size_packed(2, m.raw_pressure, lens);
}
size_t body_size(const ShearData& m, Lengths& lens) {
    return size_packed(1, m.shear_force_x, lens) + size_packed(2, m.shear_force_y, lens) +
           size_packed(3, m.raw_shear_x, lens) + size_packed(4, m.raw_shear_y, lens);
}
size_t body_size(const SensorData& m, Lengths& lens) {
    return size_i32(1, m.device_id) + size_u64(2, m.timestamp_ms) + size_u64(3, m.seq_num) +
           size_message(10, m.imu_data, lens) + size_message(11, m.pressure_data, lens) +
           size_message(12, m.shear_data, lens) + size_message(20, m.battery_data, lens);
}
size_t body_size(const DeviceEvent& m, Lengths&) { return size_u64(1, m.timestamp_ms) + size_i32(2, m.type); }
size_t body_size(const OtaResp& m, Lengths&) {
    return size_i32(1, m.state) + size_u64(2, m.offset) + size_i32(3, m.result);
}
size_t body_size(const StreamControl& m, Lengths&) { return size_i32(1, m.command); }
size_t body_size(const OtaCmd& m, Lengths&) {
    return size_i32(1, m.cmd) + size_u64(2, m.fw_size) + size_u64(3, m.fw_crc32) + size_bytes(4, m.reserved4.size()) +
           size_u64(5, m.reserved5) + size_u64(6, m.reserved6);
}
size_t body_size(const OtaData& m, Lengths&) {
    return size_u64(1, m.offset) + size_bytes(2, m.data.size()) + size_bool(3, m.is_last) + size_u64(4, m.chunk_index) +
           size_u64(5, m.crc32);
}
size_t body_size(const InsoleResp& m, Lengths& lens) {
    return size_u64(1, m.msg_id) + size_i32(2, m.err_code) + size_message(10, m.device_info, lens) +
           size_message(11, m.runtime_info, lens) + size_message(12, m.battery_data, lens) +
           size_message(13, m.sensor_config, lens) + size_message(14, m.device_status, lens) +
           size_message(15, m.factory_config, lens) + size_message(30, m.sensor_data, lens) +
           size_message(31, m.device_event, lens) + size_message(50, m.ota_resp, lens);
}
size_t body_size(const InsoleReq& m, Lengths& lens) {
    return size_u64(1, m.msg_id) + size_u64(2, m.timestamp_ms) + size_bool(10, m.get_device_info) +
           size_bool(11, m.get_runtime_info) + size_bool(12, m.get_battery_data) + size_bool(13, m.get_sensor_config) +
           size_bool(14, m.get_device_status) + size_bool(15, m.get_factory_config) +
           size_message(30, m.set_sensor_config, lens) + size_message(31, m.stream_control, lens) +
           size_message(32, m.set_factory_config, lens) + size_message(50, m.ota_cmd, lens) +
           size_message(51, m.ota_data, lens);
}

// ---- bodies ----------------------------------------------------------------------

uint8_t* write(uint8_t* p, const DeviceInfo& m, Lengths&) {
    p = put_i32(p, 1, m.device_id);
    p = put_string(p, 2, m.serial_number);
    p = put_u64(p, 3, m.product_id);
    p = put_string(p, 4, m.model_name);
    p = put_string(p, 5, m.fw_version);
    p = put_string(p, 6, m.hw_version);
    p = put_string(p, 7, m.git_commit);
    p = put_string(p, 8, m.mac);
    return p;
}
uint8_t* write(uint8_t* p, const RuntimeInfo& m, Lengths&) {
    p = put_u64(p, 1, m.boot_time);
    p = put_u64(p, 2, m.uptime_ms);
    return p;
}
uint8_t* write(uint8_t* p, const BatteryData& m, Lengths&) {
    p = put_u64(p, 1, m.battery_pct);
    p = put_u64(p, 2, m.voltage_mv);
    p = put_i32(p, 3, m.status);
    return p;
}
uint8_t* write(uint8_t* p, const ImuOffset& m, Lengths&) {
    p = put_i32(p, 1, m.acc_offset_x);
    p = put_i32(p, 2, m.acc_offset_y);
    p = put_i32(p, 3, m.acc_offset_z);
    p = put_i32(p, 4, m.gyro_offset_x);
    p = put_i32(p, 5, m.gyro_offset_y);
    p = put_i32(p, 6, m.gyro_offset_z);
    return p;
}
uint8_t* write(uint8_t* p, const ShearOffset& m, Lengths&) {
    p = put_i32(p, 1, m.shear_offset_x);
    p = put_i32(p, 2, m.shear_offset_y);
    return p;
}

template <class M>
uint8_t* put_message(uint8_t* p, uint32_t field, const std::optional<M>& m, Lengths& lens) {
    if (!m) return p;
    p = put_varint(p, kl(field));
    p = put_varint(p, lens.next());
    return write(p, *m, lens);
}
uint8_t* write(uint8_t* p, const ImuConfig& m, Lengths& lens) {
    p = put_bool(p, 1, m.acc_subscription);
    p = put_bool(p, 2, m.gyro_subscription);
    p = put_u64(p, 3, m.sample_rate_hz);
    p = put_i32(p, 4, m.mode);
    p = put_message(p, 5, m.imu_offset, lens);
    return p;
}
uint8_t* write(uint8_t* p, const PressureConfig& m, Lengths&) {
    p = put_bool(p, 1, m.subscription);
    p = put_u64(p, 2, m.sample_rate_hz);
    p = put_i32(p, 3, m.mode);
    return p;
}
uint8_t* write(uint8_t* p, const ShearConfig& m, Lengths& lens) {
    p = put_bool(p, 1, m.subscription);
    p = put_u64(p, 2, m.sample_rate_hz);
    p = put_i32(p, 3, m.mode);
    p = put_message(p, 4, m.shear_offset, lens);
    return p;
}
uint8_t* write(uint8_t* p, const SensorConfig& m, Lengths& lens) {
    p = put_message(p, 1, m.imu_config, lens);
    p = put_message(p, 2, m.pressure_config, lens);
    p = put_message(p, 3, m.shear_config, lens);
    return p;
}
uint8_t* write(uint8_t* p, const DeviceStatus& m, Lengths&) {
    p = put_bool(p, 1, m.is_wearing);
    p = put_bool(p, 2, m.imu_calibrated);
    p = put_bool(p, 3, m.pressure_calibrated);
    p = put_bool(p, 4, m.shear_calibrated);
    p = put_u64(p, 5, m.hardware_error_flags);
    return p;
}
uint8_t* write(uint8_t* p, const FactoryConfig& m, Lengths&) {
    p = put_string(p, 1, m.serial_number);
    p = put_i32(p, 2, m.device_id);
    p = put_string(p, 3, m.model_name);
    p = put_string(p, 4, m.mac_address);
    p = put_string(p, 7, m.factory_key);
    return p;
}
uint8_t* write(uint8_t* p, const ImuData& m, Lengths&) {
    p = put_i32(p, 1, m.acc_x);
    p = put_i32(p, 2, m.acc_y);
    p = put_i32(p, 3, m.acc_z);
    p = put_i32(p, 4, m.gyro_x);
    p = put_i32(p, 5, m.gyro_y);
    p = put_i32(p, 6, m.gyro_z);
    p = put_i32(p, 7, m.raw_acc_x);
    p = put_i32(p, 8, m.raw_acc_y);
    p = put_i32(p, 9, m.raw_acc_z);
    p = put_i32(p, 10, m.raw_gyro_x);
    p = put_i32(p, 11, m.raw_gyro_y);
    p = put_i32(p, 12, m.raw_gyro_z);
    p = put_float(p, 13, m.acc_scale);
    p = put_float(p, 14, m.gyro_scale);
    return p;
}
uint8_t* write(uint8_t* p, const PressureData& m, Lengths& lens) {
    p = put_packed(p, 1, m.pressure, lens);
    p = put_packed(p, 2, m.raw_pressure, lens);
    return p;
}
uint8_t* write(uint8_t* p, const ShearData& m, Lengths& lens) {
    p = put_packed(p, 1, m.shear_force_x, lens);
    p = put_packed(p, 2, m.shear_force_y, lens);
    p = put_packed(p, 3, m.raw_shear_x, lens);
    p = put_packed(p, 4, m.raw_shear_y, lens);
    return p;
}
uint8_t* write(uint8_t* p, const SensorData& m, Lengths& lens) {
    p = put_i32(p, 1, m.device_id);
    p = put_u64(p, 2, m.timestamp_ms);
    p = put_u64(p, 3, m.seq_num);
    p = put_message(p, 10, m.imu_data, lens);
    p = put_message(p, 11, m.pressure_data, lens);
    p = put_message(p, 12, m.shear_data, lens);
    p = put_message(p, 20, m.battery_data, lens);
    return p;
}
uint8_t* write(uint8_t* p, const DeviceEvent& m, Lengths&) {
    p = put_u64(p, 1, m.timestamp_ms);
    p = put_i32(p, 2, m.type);
    return p;
}
uint8_t* write(uint8_t* p, const OtaResp& m, Lengths&) {
    p = put_i32(p, 1, m.state);
    p = put_u64(p, 2, m.offset);
    p = put_i32(p, 3, m.result);
    return p;
}
uint8_t* write(uint8_t* p, const StreamControl& m, Lengths&) {
    p = put_i32(p, 1, m.command);
    return p;
}
uint8_t* write(uint8_t* p, const OtaCmd& m, Lengths&) {
    p = put_i32(p, 1, m.cmd);
    p = put_u64(p, 2, m.fw_size);
    p = put_u64(p, 3, m.fw_crc32);
    p = put_bytes(p, 4, m.reserved4);
    p = put_u64(p, 5, m.reserved5);
    p = put_u64(p, 6, m.reserved6);
    return p;
}
uint8_t* write(uint8_t* p, const OtaData& m, Lengths&) {
    p = put_u64(p, 1, m.offset);
    p = put_bytes(p, 2, m.data);
    p = put_bool(p, 3, m.is_last);
    p = put_u64(p, 4, m.chunk_index);
    p = put_u64(p, 5, m.crc32);
    return p;
}
uint8_t* write(uint8_t* p, const InsoleResp& m, Lengths& lens) {
    p = put_u64(p, 1, m.msg_id);
    p = put_i32(p, 2, m.err_code);
    p = put_message(p, 10, m.device_info, lens);
    p = put_message(p, 11, m.runtime_info, lens);
    p = put_message(p, 12, m.battery_data, lens);
    p = put_message(p, 13, m.sensor_config, lens);
    p = put_message(p, 14, m.device_status, lens);
    p = put_message(p, 15, m.factory_config, lens);
    p = put_message(p, 30, m.sensor_data, lens);
    p = put_message(p, 31, m.device_event, lens);
    p = put_message(p, 50, m.ota_resp, lens);
    return p;
}
uint8_t* write(uint8_t* p, const InsoleReq& m, Lengths& lens) {
    p = put_u64(p, 1, m.msg_id);
    p = put_u64(p, 2, m.timestamp_ms);
    p = put_bool(p, 10, m.get_device_info);
    p = put_bool(p, 11, m.get_runtime_info);
    p = put_bool(p, 12, m.get_battery_data);
    p = put_bool(p, 13, m.get_sensor_config);
    p = put_bool(p, 14, m.get_device_status);
    p = put_bool(p, 15, m.get_factory_config);
    p = put_message(p, 30, m.set_sensor_config, lens);
    p = put_message(p, 31, m.stream_control, lens);
    p = put_message(p, 32, m.set_factory_config, lens);
    p = put_message(p, 50, m.ota_cmd, lens);
    p = put_message(p, 51, m.ota_data, lens);
    return p;
}

template <class M>
void encode_into(const M& msg, std::vector<uint8_t>& out) {
    Lengths lens;
    const size_t size = body_size(msg, lens);
    uint8_t* const start = wire::grow(out, size);
    [[maybe_unused]] uint8_t* const end = write(start, msg, lens);
    assert(end == start + size);
}
// ---- decoding ----------------------------------------------------------------------

// Vectors of the previous sensor sample, handed to the new one so that a
// reused InsoleResp decodes the stream without allocating.
struct Spares {
    std::vector<int32_t> v[6];
};

void adopt(std::vector<int32_t>& dst, std::vector<int32_t>& spare) {
    dst = std::move(spare);
    dst.clear();
}

// Reads a length-delimited sub-message and merges it into field, creating
// it on first sight.
template <class M, class... Extra>
bool read_message(Reader& r, std::optional<M>& field, DecodeContext& ctx, Extra&... extra) {
    size_t len;
    if (!wire::read_length(r, len, ctx)) return false;
    if (++ctx.depth > wire::kMaxDepth) return ctx.fail(wire::Cause::RecursionLimit);
    if (!field) field.emplace();
    Reader sub{r.p, r.p + len};
    if (!merge(sub, *field, ctx, extra...)) return false;
    --ctx.depth;
    r.p = sub.end;
    return true;
}

using wire::read_bool;
using wire::read_bytes;
using wire::read_float;
using wire::read_i32;
using wire::read_string;
using wire::read_u32;
using wire::read_u64;

bool read_packed(Reader& r, uint32_t key, std::vector<int32_t>& out, DecodeContext& ctx) {
    return wire::read_repeated_i32(r, static_cast<WireType>(key & 7), out, ctx);
}

// The loop every message body shares. read_field reads the value of one of
// the message's own keys and returns that field's index in `fields` (setting
// ok to whether the value was read), or -1 for any other key, which
// other_field then skips or rejects.
template <size_t N, typename ReadField>
bool merge_fields(Reader& r, const FieldInfo (&fields)[N], DecodeContext& ctx, ReadField&& read_field) {
    while (!r.at_end()) {
        uint32_t key;
        if (!wire::read_key(r, key, ctx)) return false;
        bool ok = true;
        const int i = read_field(key, ok);
        if (i < 0) {
            if (!wire::other_field(r, key, fields, ctx)) return false;
        } else if (!ok) {
            return ctx.step(fields[i].step);
        }
    }
    return true;
}

bool merge(Reader& r, DeviceInfo& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "DeviceInfo.device_id"},  {2, wire::LEN, "DeviceInfo.serial_number"},
        {3, wire::VARINT, "DeviceInfo.product_id"}, {4, wire::LEN, "DeviceInfo.model_name"},
        {5, wire::LEN, "DeviceInfo.fw_version"},    {6, wire::LEN, "DeviceInfo.hw_version"},
        {7, wire::LEN, "DeviceInfo.git_commit"},    {8, wire::LEN, "DeviceInfo.mac"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_i32(r, m.device_id, ctx); return 0;
            case kl(2): ok = read_string(r, m.serial_number, ctx); return 1;
            case kv(3): ok = read_u32(r, m.product_id, ctx); return 2;
            case kl(4): ok = read_string(r, m.model_name, ctx); return 3;
            case kl(5): ok = read_string(r, m.fw_version, ctx); return 4;
            case kl(6): ok = read_string(r, m.hw_version, ctx); return 5;
            case kl(7): ok = read_string(r, m.git_commit, ctx); return 6;
            case kl(8): ok = read_string(r, m.mac, ctx); return 7;
            default: return -1;
        }
    });
}

bool merge(Reader& r, RuntimeInfo& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "RuntimeInfo.boot_time"},
        {2, wire::VARINT, "RuntimeInfo.uptime_ms"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_u64(r, m.boot_time, ctx); return 0;
            case kv(2): ok = read_u64(r, m.uptime_ms, ctx); return 1;
            default: return -1;
        }
    });
}

bool merge(Reader& r, BatteryData& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "BatteryData.battery_pct"},
        {2, wire::VARINT, "BatteryData.voltage_mv"},
        {3, wire::VARINT, "BatteryData.status"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_u32(r, m.battery_pct, ctx); return 0;
            case kv(2): ok = read_u32(r, m.voltage_mv, ctx); return 1;
            case kv(3): ok = read_i32(r, m.status, ctx); return 2;
            default: return -1;
        }
    });
}

bool merge(Reader& r, ImuOffset& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "ImuOffset.acc_offset_x"},  {2, wire::VARINT, "ImuOffset.acc_offset_y"},
        {3, wire::VARINT, "ImuOffset.acc_offset_z"},  {4, wire::VARINT, "ImuOffset.gyro_offset_x"},
        {5, wire::VARINT, "ImuOffset.gyro_offset_y"}, {6, wire::VARINT, "ImuOffset.gyro_offset_z"},
    };
    int32_t* const slots[] = {&m.acc_offset_x,  &m.acc_offset_y,  &m.acc_offset_z,
                              &m.gyro_offset_x, &m.gyro_offset_y, &m.gyro_offset_z};
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        if (key < kv(1) || key > kv(6) || (key & 7) != wire::VARINT) return -1;
        const int i = static_cast<int>(key >> 3) - 1;
        ok = read_i32(r, *slots[i], ctx);
        return i;
    });
}

bool merge(Reader& r, ShearOffset& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "ShearOffset.shear_offset_x"},
        {2, wire::VARINT, "ShearOffset.shear_offset_y"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_i32(r, m.shear_offset_x, ctx); return 0;
            case kv(2): ok = read_i32(r, m.shear_offset_y, ctx); return 1;
            default: return -1;
        }
    });
}

bool merge(Reader& r, ImuConfig& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "ImuConfig.acc_subscription"}, {2, wire::VARINT, "ImuConfig.gyro_subscription"},
        {3, wire::VARINT, "ImuConfig.sample_rate_hz"},   {4, wire::VARINT, "ImuConfig.mode"},
        {5, wire::LEN, "ImuConfig.imu_offset"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_bool(r, m.acc_subscription, ctx); return 0;
            case kv(2): ok = read_bool(r, m.gyro_subscription, ctx); return 1;
            case kv(3): ok = read_u32(r, m.sample_rate_hz, ctx); return 2;
            case kv(4): ok = read_i32(r, m.mode, ctx); return 3;
            case kl(5): ok = read_message(r, m.imu_offset, ctx); return 4;
            default: return -1;
        }
    });
}

bool merge(Reader& r, PressureConfig& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "PressureConfig.subscription"},
        {2, wire::VARINT, "PressureConfig.sample_rate_hz"},
        {3, wire::VARINT, "PressureConfig.mode"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_bool(r, m.subscription, ctx); return 0;
            case kv(2): ok = read_u32(r, m.sample_rate_hz, ctx); return 1;
            case kv(3): ok = read_i32(r, m.mode, ctx); return 2;
            default: return -1;
        }
    });
}

bool merge(Reader& r, ShearConfig& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "ShearConfig.subscription"},
        {2, wire::VARINT, "ShearConfig.sample_rate_hz"},
        {3, wire::VARINT, "ShearConfig.mode"},
        {4, wire::LEN, "ShearConfig.shear_offset"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_bool(r, m.subscription, ctx); return 0;
            case kv(2): ok = read_u32(r, m.sample_rate_hz, ctx); return 1;
            case kv(3): ok = read_i32(r, m.mode, ctx); return 2;
            case kl(4): ok = read_message(r, m.shear_offset, ctx); return 3;
            default: return -1;
        }
    });
}

bool merge(Reader& r, SensorConfig& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::LEN, "SensorConfig.imu_config"},
        {2, wire::LEN, "SensorConfig.pressure_config"},
        {3, wire::LEN, "SensorConfig.shear_config"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kl(1): ok = read_message(r, m.imu_config, ctx); return 0;
            case kl(2): ok = read_message(r, m.pressure_config, ctx); return 1;
            case kl(3): ok = read_message(r, m.shear_config, ctx); return 2;
            default: return -1;
        }
    });
}

bool merge(Reader& r, DeviceStatus& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "DeviceStatus.is_wearing"},           {2, wire::VARINT, "DeviceStatus.imu_calibrated"},
        {3, wire::VARINT, "DeviceStatus.pressure_calibrated"},  {4, wire::VARINT, "DeviceStatus.shear_calibrated"},
        {5, wire::VARINT, "DeviceStatus.hardware_error_flags"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_bool(r, m.is_wearing, ctx); return 0;
            case kv(2): ok = read_bool(r, m.imu_calibrated, ctx); return 1;
            case kv(3): ok = read_bool(r, m.pressure_calibrated, ctx); return 2;
            case kv(4): ok = read_bool(r, m.shear_calibrated, ctx); return 3;
            case kv(5): ok = read_u32(r, m.hardware_error_flags, ctx); return 4;
            default: return -1;
        }
    });
}

bool merge(Reader& r, FactoryConfig& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::LEN, "FactoryConfig.serial_number"}, {2, wire::VARINT, "FactoryConfig.device_id"},
        {3, wire::LEN, "FactoryConfig.model_name"},    {4, wire::LEN, "FactoryConfig.mac_address"},
        {7, wire::LEN, "FactoryConfig.factory_key"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kl(1): ok = read_string(r, m.serial_number, ctx); return 0;
            case kv(2): ok = read_i32(r, m.device_id, ctx); return 1;
            case kl(3): ok = read_string(r, m.model_name, ctx); return 2;
            case kl(4): ok = read_string(r, m.mac_address, ctx); return 3;
            case kl(7): ok = read_string(r, m.factory_key, ctx); return 4;
            default: return -1;
        }
    });
}

bool merge(Reader& r, ImuData& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "ImuData.acc_x"},       {2, wire::VARINT, "ImuData.acc_y"},
        {3, wire::VARINT, "ImuData.acc_z"},       {4, wire::VARINT, "ImuData.gyro_x"},
        {5, wire::VARINT, "ImuData.gyro_y"},      {6, wire::VARINT, "ImuData.gyro_z"},
        {7, wire::VARINT, "ImuData.raw_acc_x"},   {8, wire::VARINT, "ImuData.raw_acc_y"},
        {9, wire::VARINT, "ImuData.raw_acc_z"},   {10, wire::VARINT, "ImuData.raw_gyro_x"},
        {11, wire::VARINT, "ImuData.raw_gyro_y"}, {12, wire::VARINT, "ImuData.raw_gyro_z"},
        {13, wire::I32, "ImuData.acc_scale"},     {14, wire::I32, "ImuData.gyro_scale"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        int32_t* v;
        switch (key) {
            case kv(1): v = &m.acc_x; break;
            case kv(2): v = &m.acc_y; break;
            case kv(3): v = &m.acc_z; break;
            case kv(4): v = &m.gyro_x; break;
            case kv(5): v = &m.gyro_y; break;
            case kv(6): v = &m.gyro_z; break;
            case kv(7): v = &m.raw_acc_x; break;
            case kv(8): v = &m.raw_acc_y; break;
            case kv(9): v = &m.raw_acc_z; break;
            case kv(10): v = &m.raw_gyro_x; break;
            case kv(11): v = &m.raw_gyro_y; break;
            case kv(12): v = &m.raw_gyro_z; break;
            case kf(13): ok = read_float(r, m.acc_scale, ctx); return 12;
            case kf(14): ok = read_float(r, m.gyro_scale, ctx); return 13;
            default: return -1;
        }
        ok = read_i32(r, *v, ctx);
        return static_cast<int>(key >> 3) - 1;
    });
}

bool merge(Reader& r, PressureData& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "PressureData.pressure"},
        {2, wire::VARINT, "PressureData.raw_pressure"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kl(1):
            case kv(1): ok = read_packed(r, key, m.pressure, ctx); return 0;
            case kl(2):
            case kv(2): ok = read_packed(r, key, m.raw_pressure, ctx); return 1;
            default: return -1;
        }
    });
}

bool merge(Reader& r, ShearData& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "ShearData.shear_force_x"},
        {2, wire::VARINT, "ShearData.shear_force_y"},
        {3, wire::VARINT, "ShearData.raw_shear_x"},
        {4, wire::VARINT, "ShearData.raw_shear_y"},
    };
    std::vector<int32_t>* const lists[] = {&m.shear_force_x, &m.shear_force_y, &m.raw_shear_x, &m.raw_shear_y};
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        const uint32_t type = key & 7;
        if ((type != wire::LEN && type != wire::VARINT) || key < kv(1) || key > kl(4)) return -1;
        const int i = static_cast<int>(key >> 3) - 1;
        ok = read_packed(r, key, *lists[i], ctx);
        return i;
    });
}

bool merge(Reader& r, SensorData& m, DecodeContext& ctx, Spares& spares) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "SensorData.device_id"},   {2, wire::VARINT, "SensorData.timestamp_ms"},
        {3, wire::VARINT, "SensorData.seq_num"},     {10, wire::LEN, "SensorData.imu_data"},
        {11, wire::LEN, "SensorData.pressure_data"}, {12, wire::LEN, "SensorData.shear_data"},
        {20, wire::LEN, "SensorData.battery_data"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_i32(r, m.device_id, ctx); return 0;
            case kv(2): ok = read_u32(r, m.timestamp_ms, ctx); return 1;
            case kv(3): ok = read_u32(r, m.seq_num, ctx); return 2;
            case kl(10): ok = read_message(r, m.imu_data, ctx); return 3;
            case kl(11):
                if (!m.pressure_data) {
                    PressureData& p = m.pressure_data.emplace();
                    adopt(p.pressure, spares.v[0]);
                    adopt(p.raw_pressure, spares.v[1]);
                }
                ok = read_message(r, m.pressure_data, ctx);
                return 4;
            case kl(12):
                if (!m.shear_data) {
                    ShearData& s = m.shear_data.emplace();
                    adopt(s.shear_force_x, spares.v[2]);
                    adopt(s.shear_force_y, spares.v[3]);
                    adopt(s.raw_shear_x, spares.v[4]);
                    adopt(s.raw_shear_y, spares.v[5]);
                }
                ok = read_message(r, m.shear_data, ctx);
                return 5;
            case kl(20): ok = read_message(r, m.battery_data, ctx); return 6;
            default: return -1;
        }
    });
}

bool merge(Reader& r, DeviceEvent& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "DeviceEvent.timestamp_ms"},
        {2, wire::VARINT, "DeviceEvent.type"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_u32(r, m.timestamp_ms, ctx); return 0;
            case kv(2): ok = read_i32(r, m.type, ctx); return 1;
            default: return -1;
        }
    });
}

bool merge(Reader& r, OtaResp& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "OtaResp.state"},
        {2, wire::VARINT, "OtaResp.offset"},
        {3, wire::VARINT, "OtaResp.result"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_i32(r, m.state, ctx); return 0;
            case kv(2): ok = read_u32(r, m.offset, ctx); return 1;
            case kv(3): ok = read_i32(r, m.result, ctx); return 2;
            default: return -1;
        }
    });
}

bool merge(Reader& r, StreamControl& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {{1, wire::VARINT, "StreamControl.command"}};
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        if (key != kv(1)) return -1;
        ok = read_i32(r, m.command, ctx);
        return 0;
    });
}

bool merge(Reader& r, OtaCmd& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "OtaCmd.cmd"},       {2, wire::VARINT, "OtaCmd.fw_size"},
        {3, wire::VARINT, "OtaCmd.fw_crc32"},  {4, wire::LEN, "OtaCmd.reserved4"},
        {5, wire::VARINT, "OtaCmd.reserved5"}, {6, wire::VARINT, "OtaCmd.reserved6"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_i32(r, m.cmd, ctx); return 0;
            case kv(2): ok = read_u32(r, m.fw_size, ctx); return 1;
            case kv(3): ok = read_u32(r, m.fw_crc32, ctx); return 2;
            case kl(4): ok = read_bytes(r, m.reserved4, ctx); return 3;
            case kv(5): ok = read_u32(r, m.reserved5, ctx); return 4;
            case kv(6): ok = read_u32(r, m.reserved6, ctx); return 5;
            default: return -1;
        }
    });
}

bool merge(Reader& r, OtaData& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "OtaData.offset"},  {2, wire::LEN, "OtaData.data"},
        {3, wire::VARINT, "OtaData.is_last"}, {4, wire::VARINT, "OtaData.chunk_index"},
        {5, wire::VARINT, "OtaData.crc32"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_u32(r, m.offset, ctx); return 0;
            case kl(2): ok = read_bytes(r, m.data, ctx); return 1;
            case kv(3): ok = read_bool(r, m.is_last, ctx); return 2;
            case kv(4): ok = read_u32(r, m.chunk_index, ctx); return 3;
            case kv(5): ok = read_u32(r, m.crc32, ctx); return 4;
            default: return -1;
        }
    });
}

bool merge(Reader& r, InsoleResp& m, DecodeContext& ctx, Spares& spares) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "InsoleResp.msg_id"},      {2, wire::VARINT, "InsoleResp.err_code"},
        {10, wire::LEN, "InsoleResp.device_info"},   {11, wire::LEN, "InsoleResp.runtime_info"},
        {12, wire::LEN, "InsoleResp.battery_data"},  {13, wire::LEN, "InsoleResp.sensor_config"},
        {14, wire::LEN, "InsoleResp.device_status"}, {15, wire::LEN, "InsoleResp.factory_config"},
        {30, wire::LEN, "InsoleResp.sensor_data"},   {31, wire::LEN, "InsoleResp.device_event"},
        {50, wire::LEN, "InsoleResp.ota_resp"},
    };
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_u32(r, m.msg_id, ctx); return 0;
            case kv(2): ok = read_i32(r, m.err_code, ctx); return 1;
            case kl(10): ok = read_message(r, m.device_info, ctx); return 2;
            case kl(11): ok = read_message(r, m.runtime_info, ctx); return 3;
            case kl(12): ok = read_message(r, m.battery_data, ctx); return 4;
            case kl(13): ok = read_message(r, m.sensor_config, ctx); return 5;
            case kl(14): ok = read_message(r, m.device_status, ctx); return 6;
            case kl(15): ok = read_message(r, m.factory_config, ctx); return 7;
            case kl(30): ok = read_message(r, m.sensor_data, ctx, spares); return 8;
            case kl(31): ok = read_message(r, m.device_event, ctx); return 9;
            case kl(50): ok = read_message(r, m.ota_resp, ctx); return 10;
            default: return -1;
        }
    });
}

bool merge(Reader& r, InsoleReq& m, DecodeContext& ctx) {
    static constexpr FieldInfo kFields[] = {
        {1, wire::VARINT, "InsoleReq.msg_id"},
        {2, wire::VARINT, "InsoleReq.timestamp_ms"},
        {10, wire::VARINT, "InsoleReq.get_device_info"},
        {11, wire::VARINT, "InsoleReq.get_runtime_info"},
        {12, wire::VARINT, "InsoleReq.get_battery_data"},
        {13, wire::VARINT, "InsoleReq.get_sensor_config"},
        {14, wire::VARINT, "InsoleReq.get_device_status"},
        {15, wire::VARINT, "InsoleReq.get_factory_config"},
        {30, wire::LEN, "InsoleReq.set_sensor_config"},
        {31, wire::LEN, "InsoleReq.stream_control"},
        {32, wire::LEN, "InsoleReq.set_factory_config"},
        {50, wire::LEN, "InsoleReq.ota_cmd"},
        {51, wire::LEN, "InsoleReq.ota_data"},
    };
    bool* const flags[] = {&m.get_device_info,   &m.get_runtime_info,  &m.get_battery_data,
                           &m.get_sensor_config, &m.get_device_status, &m.get_factory_config};
    return merge_fields(r, kFields, ctx, [&](uint32_t key, bool& ok) {
        switch (key) {
            case kv(1): ok = read_u32(r, m.msg_id, ctx); return 0;
            case kv(2): ok = read_u64(r, m.timestamp_ms, ctx); return 1;
            case kv(10):
            case kv(11):
            case kv(12):
            case kv(13):
            case kv(14):
            case kv(15): {
                const int i = static_cast<int>(key >> 3) - 10;
                ok = read_bool(r, *flags[i], ctx);
                return 2 + i;
            }
            case kl(30): ok = read_message(r, m.set_sensor_config, ctx); return 8;
            case kl(31): ok = read_message(r, m.stream_control, ctx); return 9;
            case kl(32): ok = read_message(r, m.set_factory_config, ctx); return 10;
            case kl(50): ok = read_message(r, m.ota_cmd, ctx); return 11;
            case kl(51): ok = read_message(r, m.ota_data, ctx); return 12;
            default: return -1;
        }
    });
}

}  // namespace

size_t encoded_size(const InsoleReq& msg) {
    Lengths lens;
    return body_size(msg, lens);
}
size_t encoded_size(const InsoleResp& msg) {
    Lengths lens;
    return body_size(msg, lens);
}

void encode(const InsoleReq& msg, std::vector<uint8_t>& out) { encode_into(msg, out); }
void encode(const InsoleResp& msg, std::vector<uint8_t>& out) { encode_into(msg, out); }

std::vector<uint8_t> encode(const InsoleReq& msg) {
    std::vector<uint8_t> out;
    encode_into(msg, out);
    return out;
}
std::vector<uint8_t> encode(const InsoleResp& msg) {
    std::vector<uint8_t> out;
    encode_into(msg, out);
    return out;
}

Result<void, DecodeError> decode(std::span<const uint8_t> payload, InsoleResp& out) {
    Spares spares;
    if (out.sensor_data) {
        if (auto& p = out.sensor_data->pressure_data) {
            spares.v[0] = std::move(p->pressure);
            spares.v[1] = std::move(p->raw_pressure);
        }
        if (auto& s = out.sensor_data->shear_data) {
            spares.v[2] = std::move(s->shear_force_x);
            spares.v[3] = std::move(s->shear_force_y);
            spares.v[4] = std::move(s->raw_shear_x);
            spares.v[5] = std::move(s->raw_shear_y);
        }
    }
    // Field by field: cheaper than assigning a whole default message.
    out.msg_id = 0;
    out.err_code = 0;
    out.device_info.reset();
    out.runtime_info.reset();
    out.battery_data.reset();
    out.sensor_config.reset();
    out.device_status.reset();
    out.factory_config.reset();
    out.sensor_data.reset();
    out.device_event.reset();
    out.ota_resp.reset();
    DecodeContext ctx;
    Reader r{payload.data(), payload.data() + payload.size()};
    if (!merge(r, out, ctx, spares)) return fail(DecodeError{ctx.message()});
    return {};
}

Result<void, DecodeError> decode(std::span<const uint8_t> payload, InsoleReq& out) {
    out = InsoleReq{};
    DecodeContext ctx;
    Reader r{payload.data(), payload.data() + payload.size()};
    if (!merge(r, out, ctx)) return fail(DecodeError{ctx.message()});
    return {};
}

}  // namespace zvis::proto
