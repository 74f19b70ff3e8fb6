/*
 * Plays a device that answers a firmware update. run_mock polls the waiter registry until an
 * update has registered a waiter for the device, then posts a fixed series of OTA answers into it,
 * pausing between them, and never reads the frames the update sends. start_mock runs this on a
 * spawned thread, so the update must register its waiter within about two seconds of the mock
 * starting.
 */
#include "dfu/mock.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "dfu/ota_waiter.h"
#include "log.h"
#include "protocol/messages.h"

namespace zvis::dfu {

namespace {

using namespace std::chrono_literals;

constexpr int kLookups = 20;
constexpr auto kLookupInterval = 100ms;
constexpr auto kFirstAnswer = 1500ms;
constexpr auto kChunkInterval = 150ms;
constexpr uint32_t kChunks = 20;
constexpr auto kStepInterval = 1s;
// 20 chunks of 512 bytes; the verifying and rebooting answers report this as the received size.
constexpr uint32_t kImageSize = kChunks * kChunkSize;  // 10240

// Tries 20 lookups 100 ms apart, so it gives up after about 2 s and returns null.
std::shared_ptr<OtaWaiter> find_waiter(const std::string& device_id) {
    for (int i = 0; i < kLookups; ++i) {
        if (auto waiter = lookup_waiter(device_id)) return waiter;
        std::this_thread::sleep_for(kLookupInterval);
    }
    return nullptr;
}

}  // namespace

void run_mock(const std::string& device_id) {
    log::write(log::Level::Info, log::kTargetDfu, "Mock DFU thread started for device: ", device_id);

    // Held for the whole run: the answers go to this waiter even if the
    // update ends or another one registers meanwhile.
    const std::shared_ptr<OtaWaiter> waiter = find_waiter(device_id);
    if (!waiter) {
        log::write(log::Level::Error, log::kTargetDfu,
                   "Mock DFU failed: OtaWaiter not registered by client DFU thread.");
        return;
    }

    std::this_thread::sleep_for(kFirstAnswer);
    waiter->post({proto::OTA_DOWNLOADING, 0, proto::OTA_RESULT_OK});
    for (uint32_t n = 1; n <= kChunks; ++n) {
        std::this_thread::sleep_for(kChunkInterval);
        // The offset after chunk n: n=1 gives 512, and n=20 gives 10240.
        waiter->post({proto::OTA_DOWNLOADING, n * static_cast<uint32_t>(kChunkSize), proto::OTA_RESULT_OK});
    }
    std::this_thread::sleep_for(kStepInterval);
    waiter->post({proto::OTA_VERIFYING, kImageSize, proto::OTA_RESULT_OK});
    std::this_thread::sleep_for(kStepInterval);
    waiter->post({proto::OTA_REBOOTING, kImageSize, proto::OTA_RESULT_OK});

    log::write(log::Level::Info, log::kTargetDfu, "Mock DFU thread finished for device: ", device_id);
}

// Copied into the worker, not moved: the failure path still logs the id.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Result<void> start_mock(std::string device_id, const SpawnThread& spawn) {
    try {
        spawn([device_id] { run_mock(device_id); });
        return {};
    } catch (const std::system_error&) {
        Error error{"Failed to start mock DFU thread for device: " + device_id};
        log::write(log::Level::Error, log::kTargetDfu, error.message);
        return fail(std::move(error));
    }
}

}  // namespace zvis::dfu
