// The placeholder device-info record: the kit caches nothing it received,
// so the record is built from the identifier alone.
#include <string>
#include <string_view>

#include "c/records.h"
#include "protocol/utf8.h"
#include "zvis.h"

extern "C" {

ZVIS_API zvis_device_info* zvis_get_device_info(const char* device_id) {
    if (device_id == nullptr) return nullptr;
    try {
        const std::string_view id(device_id);
        zvis::proto::DeviceInfo info;
        info.device_id = zvis::proto::DEVICE_LEFT;
        info.serial_number = zvis::proto::valid_utf8(id) ? std::string(id) + "-SERIAL" : "UNKNOWN-SERIAL";
        auto record = zvis::c::new_device_info(info);
        return record ? record->release() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

ZVIS_API void zvis_free_device_info(zvis_device_info* info) { zvis::c::free_device_info(info); }

}  // extern "C"
