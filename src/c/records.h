// Conversion of decoded messages into the plain C records handed to the
// host's callbacks. Everything except the device-info record is a value
// built in automatic storage; the device-info record is a set of heap
// blocks because zvis_get_device_info hands it to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/messages.h"
#include "result.h"
#include "zvis.h"

namespace zvis::c {

// Device byte of a battery record that answers a battery request.
inline constexpr uint8_t kTopLevelBatteryDevice = 2;

zvis_pressure_data pressure_record(const proto::SensorData& sample, const proto::PressureData& pressure);
zvis_shear_data shear_record(const proto::SensorData& sample, const proto::ShearData& shear);
zvis_imu_data imu_record(const proto::SensorData& sample, const proto::ImuData& imu);
zvis_battery_data battery_record(uint8_t device, const proto::BatteryData& battery);
zvis_device_event device_event_record(const proto::DeviceEvent& event);

// Releases a record of new_device_info; null is ignored.
void free_device_info(zvis_device_info* info);

struct DeviceInfoDeleter {
    void operator()(zvis_device_info* info) const { free_device_info(info); }
};
using DeviceInfoPtr = std::unique_ptr<zvis_device_info, DeviceInfoDeleter>;

enum class DeviceInfoError {
    NulInString,  // a NUL byte could not be told apart from the string's end
    OutOfMemory,
};

// The record and its six strings, each a malloc block.
[[nodiscard]] Result<DeviceInfoPtr, DeviceInfoError> new_device_info(const proto::DeviceInfo& info);

}  // namespace zvis::c
