/*
 * Turns decoded protocol messages into the plain C records the callbacks receive. Each sensor,
 * battery and event record is built by value from one decoded message. Values are fitted to the
 * fixed C layout: lists are capped at the array size and zero-padded, and IMU counts are clamped
 * to int16. new_device_info alone allocates: a calloc'd record plus one malloc'd copy of each
 * string, all owned by a DeviceInfoPtr whose deleter is free_device_info.
 */
#include "c/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocol/imu_units.h"

namespace zvis::c {

namespace {

// Copies the first values of src into dst (capacity N), zeros after; returns
// how many were copied. A full list takes one fixed-size copy, which the
// compiler turns into a few vector moves instead of a generic copy loop.
template <size_t N>
size_t copy_capped(const std::vector<int32_t>& src, int32_t (&dst)[N]) {
    // A longer list is cut to N. With N = 48, a list of 50 values copies 48 and returns 48, while
    // a list of 10 takes the branch below: 10 copied, 38 zeros, returns 10.
    if (src.size() >= N) {
        std::memcpy(dst, src.data(), sizeof dst);
        return N;
    }
    const size_t count = src.size();
    std::copy_n(src.begin(), count, dst);
    std::fill(dst + count, dst + N, 0);
    return count;
}

// Saturates instead of wrapping: 40000 becomes 32767 and -40000 becomes -32768.
int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(
        std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

// Allocates one byte more than the size for the terminator. Returns null when malloc fails, which
// new_device_info turns into OutOfMemory.
char* copy_string(const std::string& s) {
    auto* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

}  // namespace

zvis_pressure_data pressure_record(const proto::SensorData& sample, const proto::PressureData& pressure) {
    zvis_pressure_data r;
    r.seq_num = sample.seq_num;
    r.timestamp_ms = sample.timestamp_ms;
    // Insoles streaming raw values only still fill the calibrated array.
    const auto& main = pressure.pressure.empty() ? pressure.raw_pressure : pressure.pressure;
    // The count is at most 48, so it fits the byte field.
    r.pressure_count = static_cast<uint8_t>(copy_capped(main, r.pressure));
    r.raw_pressure_count = static_cast<uint8_t>(copy_capped(pressure.raw_pressure, r.raw_pressure));
    return r;
}

zvis_shear_data shear_record(const proto::SensorData& sample, const proto::ShearData& shear) {
    zvis_shear_data r;
    r.seq_num = sample.seq_num;
    r.timestamp_ms = sample.timestamp_ms;
    // The shear counts are dropped. A missing axis value reads as 0, and values past the third are
    // ignored.
    copy_capped(shear.shear_force_x, r.shear_force_x);
    copy_capped(shear.shear_force_y, r.shear_force_y);
    return r;
}

zvis_imu_data imu_record(const proto::SensorData& sample, const proto::ImuData& imu) {
    zvis_imu_data r{};
    // The cast keeps only the low 8 bits of the decoded device identifier.
    r.device_id = static_cast<uint8_t>(sample.device_id);
    r.timestamp_ms = sample.timestamp_ms;
    r.acc_x = clamp16(imu.acc_x);
    r.acc_y = clamp16(imu.acc_y);
    r.acc_z = clamp16(imu.acc_z);
    r.gyro_x = clamp16(imu.gyro_x);
    r.gyro_y = clamp16(imu.gyro_y);
    r.gyro_z = clamp16(imu.gyro_z);
    r.raw_acc_x = imu.raw_acc_x;
    r.raw_acc_y = imu.raw_acc_y;
    r.raw_acc_z = imu.raw_acc_z;
    r.raw_gyro_x = imu.raw_gyro_x;
    r.raw_gyro_y = imu.raw_gyro_y;
    r.raw_gyro_z = imu.raw_gyro_z;
    // Physical values from the unclamped counts; the single-precision
    // products come back exactly from their widened form.
    r.acc_scale = proto::imu::acc_scale(imu);
    r.gyro_scale = proto::imu::gyro_scale(imu);
    const auto acc = proto::imu::acc_mg(imu);
    const auto gyro = proto::imu::gyro_dps(imu);
    r.acc_x_mg = static_cast<float>(acc[0]);
    r.acc_y_mg = static_cast<float>(acc[1]);
    r.acc_z_mg = static_cast<float>(acc[2]);
    r.gyro_x_dps = static_cast<float>(gyro[0]);
    r.gyro_y_dps = static_cast<float>(gyro[1]);
    r.gyro_z_dps = static_cast<float>(gyro[2]);
    return r;
}

// The caller chooses the device byte: the sample's foot, or kTopLevelBatteryDevice for an answer
// to a battery request. Each cast keeps only the low bits of the wider decoded value.
zvis_battery_data battery_record(uint8_t device, const proto::BatteryData& battery) {
    zvis_battery_data r{};
    r.device_id = device;
    r.battery_pct = static_cast<uint8_t>(battery.battery_pct);
    r.voltage_mv = static_cast<uint16_t>(battery.voltage_mv);
    r.status = static_cast<uint8_t>(battery.status);
    return r;
}

zvis_device_event device_event_record(const proto::DeviceEvent& event) {
    zvis_device_event r{};
    r.timestamp_ms = event.timestamp_ms;
    r.type = event.type;
    return r;
}

Result<DeviceInfoPtr, DeviceInfoError> new_device_info(const proto::DeviceInfo& info) {
    const std::string* strings[] = {&info.serial_number, &info.model_name, &info.fw_version,
                                    &info.hw_version,    &info.git_commit, &info.mac};
    // Rejects embedded NULs before anything is allocated, because a C reader would see such a
    // string end early.
    for (const auto* s : strings)
        if (s->find('\0') != std::string::npos) return fail(DeviceInfoError::NulInString);

    // calloc leaves every string pointer null, so the deleter can run on a record whose copies
    // stopped partway.
    DeviceInfoPtr r{static_cast<zvis_device_info*>(std::calloc(1, sizeof(zvis_device_info)))};
    if (r == nullptr) return fail(DeviceInfoError::OutOfMemory);
    r->device_id = static_cast<uint8_t>(info.device_id);
    r->product_id = info.product_id;
    r->serial_number = copy_string(info.serial_number);
    r->model_name = copy_string(info.model_name);
    r->fw_version = copy_string(info.fw_version);
    r->hw_version = copy_string(info.hw_version);
    r->git_commit = copy_string(info.git_commit);
    r->mac = copy_string(info.mac);
    // Returning the failure destroys r, and its deleter frees the strings already copied along
    // with the record.
    if (!r->serial_number || !r->model_name || !r->fw_version || !r->hw_version || !r->git_commit || !r->mac) {
        return fail(DeviceInfoError::OutOfMemory);
    }
    // Ownership of the record and its six blocks passes to the result.
    return r;
}

// Every pointer must be null or a malloc block, which holds for records from new_device_info.
void free_device_info(zvis_device_info* info) {
    if (info == nullptr) return;
    std::free(info->serial_number);
    std::free(info->model_name);
    std::free(info->fw_version);
    std::free(info->hw_version);
    std::free(info->git_commit);
    std::free(info->mac);
    std::free(info);
}

}  // namespace zvis::c
