// The firmware-update exports and their glue to the callback slots.
#include <span>
#include <string>
#include <string_view>

#include "c/callbacks.h"
#include "c/device_id.h"
#include "c/dfu_entry.h"
#include "dfu/engine.h"
#include "dfu/mock.h"
#include "dfu/ota_waiter.h"
#include "result.h"
#include "zvis.h"

namespace zvis::c {

namespace {

// The error text write_frame returns when no BLE write callback is registered.
constexpr std::string_view kTextNoBleWrite = "No BLE write callback registered";

// Sends one update frame through the host's BLE write callback. The slot is read again on every
// write, so a callback set or cleared during an update takes effect at the next frame.
[[nodiscard]] Result<void> write_frame(const std::string& device_id, std::span<const uint8_t> frame) {
    const zvis_ble_write_callback cb = ble_write_slot().get();
    if (cb == nullptr) return fail(Error{std::string(kTextNoBleWrite)});
    cb(device_id.c_str(), frame.data(), frame.size());
    return {};
}

// Forwards a progress report to the host, or drops it silently when no callback is set. The
// record's message points into progress, so it is valid only during the call.
void report_progress(const std::string& device_id, const dfu::Progress& progress) {
    const zvis_dfu_progress_callback cb = dfu_progress_slot().get();
    if (cb == nullptr) return;
    const zvis_dfu_progress record{progress.event_type, progress.percentage, progress.speed_kbps, progress.eta_secs,
                                   progress.message.c_str()};
    cb(device_id.c_str(), &record);
}

}  // namespace

// Hands the image to the update engine, with write_frame and report_progress as its output path.
Result<void> start_dfu_update(std::string device_id, std::vector<uint8_t> image) {
    return dfu::start_update(std::move(device_id), std::move(image), dfu::UpdateIo{write_frame, report_progress});
}

Result<void> start_mock_dfu(std::string device_id) { return dfu::start_mock(std::move(device_id)); }

}  // namespace zvis::c

extern "C" {

ZVIS_API int32_t zvis_start_dfu(const char* device_id, const uint8_t* data, size_t len) {
    // A null or empty image is rejected with ZVIS_ERR_NULL before the identifier is checked.
    if (data == nullptr || len == 0) return ZVIS_ERR_NULL;
    const auto id = zvis::c::checked_device_id(device_id);
    if (!id) return id.error();
    try {
        // A worker that cannot start has reported event 7 already.
        (void)zvis::c::start_dfu_update(std::string(*id), std::vector<uint8_t>(data, data + len));
        return ZVIS_OK;
    } catch (...) {
        // No room for the copy of the image: nothing was started.
        return ZVIS_ERR_NULL;
    }
}

// Every valid identifier gets ZVIS_OK. What post_abort found is not reported to the caller.
ZVIS_API int32_t zvis_abort_dfu(const char* device_id) {
    const auto id = zvis::c::checked_device_id(device_id);
    if (!id) return id.error();
    try {
        zvis::dfu::post_abort(*id);
    } catch (...) {
        // Only the key copy can fail; there is then nothing to abort.
    }
    return ZVIS_OK;
}

ZVIS_API int32_t zvis_start_mock_dfu(const char* device_id) {
    const auto id = zvis::c::checked_device_id(device_id);
    if (!id) return id.error();
    try {
        (void)zvis::c::start_mock_dfu(std::string(*id));
        return ZVIS_OK;
    } catch (...) {
        return ZVIS_ERR_NULL;
    }
}

}  // extern "C"
