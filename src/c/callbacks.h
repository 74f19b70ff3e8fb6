// The eight process-wide callback slots of the C interface. Each slot has
// its own lock, held only to read or replace the pointer: callers copy the
// pointer out and call it with no lock held.
#pragma once

#include <mutex>

#include "zvis.h"

namespace zvis::c {

template <typename Fn>
class CallbackSlot {
public:
    void set(Fn fn) {
        std::lock_guard lock(mutex_);
        fn_ = fn;
    }
    Fn get() const {
        std::lock_guard lock(mutex_);
        return fn_;
    }

private:
    mutable std::mutex mutex_;
    Fn fn_ = nullptr;
};

CallbackSlot<zvis_pressure_callback>& pressure_slot();
CallbackSlot<zvis_shear_callback>& shear_slot();
CallbackSlot<zvis_imu_callback>& imu_slot();
CallbackSlot<zvis_battery_callback>& battery_slot();
CallbackSlot<zvis_device_info_callback>& device_info_slot();
CallbackSlot<zvis_device_event_callback>& device_event_slot();
CallbackSlot<zvis_ble_write_callback>& ble_write_slot();
CallbackSlot<zvis_dfu_progress_callback>& dfu_progress_slot();

}  // namespace zvis::c
