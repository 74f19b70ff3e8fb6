/*
 * Defines the eight callback slots declared in callbacks.h and the C setters that store into them.
 * Each slot is a function-local static, so it exists when a setter or reader first touches it,
 * whatever the order of static initialisation. A setter holds the slot's lock only while it stores
 * the pointer.
 */
#include "c/callbacks.h"

namespace zvis::c {

// Function-local statics: created on first use, never at load time.
#define ZVIS_DEFINE_SLOT(name, type)    \
    CallbackSlot<type>& name() {        \
        static CallbackSlot<type> slot; \
        return slot;                    \
    }

// Each expansion defines an accessor that returns the one process-wide slot for its callback type.
ZVIS_DEFINE_SLOT(pressure_slot, zvis_pressure_callback)
ZVIS_DEFINE_SLOT(shear_slot, zvis_shear_callback)
ZVIS_DEFINE_SLOT(imu_slot, zvis_imu_callback)
ZVIS_DEFINE_SLOT(battery_slot, zvis_battery_callback)
ZVIS_DEFINE_SLOT(device_info_slot, zvis_device_info_callback)
ZVIS_DEFINE_SLOT(device_event_slot, zvis_device_event_callback)
ZVIS_DEFINE_SLOT(ble_write_slot, zvis_ble_write_callback)
ZVIS_DEFINE_SLOT(dfu_progress_slot, zvis_dfu_progress_callback)

#undef ZVIS_DEFINE_SLOT

}  // namespace zvis::c

extern "C" {

// Passing null clears a slot. Readers then skip that kind of delivery.
ZVIS_API void zvis_set_pressure_callback(zvis_pressure_callback cb) { zvis::c::pressure_slot().set(cb); }
ZVIS_API void zvis_set_shear_callback(zvis_shear_callback cb) { zvis::c::shear_slot().set(cb); }
ZVIS_API void zvis_set_imu_callback(zvis_imu_callback cb) { zvis::c::imu_slot().set(cb); }
ZVIS_API void zvis_set_battery_callback(zvis_battery_callback cb) { zvis::c::battery_slot().set(cb); }
ZVIS_API void zvis_set_device_info_callback(zvis_device_info_callback cb) { zvis::c::device_info_slot().set(cb); }
ZVIS_API void zvis_set_device_event_callback(zvis_device_event_callback cb) { zvis::c::device_event_slot().set(cb); }
ZVIS_API void zvis_set_ble_write_callback(zvis_ble_write_callback cb) { zvis::c::ble_write_slot().set(cb); }
ZVIS_API void zvis_set_dfu_progress_callback(zvis_dfu_progress_callback cb) { zvis::c::dfu_progress_slot().set(cb); }

}  // extern "C"
