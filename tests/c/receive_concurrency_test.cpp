// Many devices fed from many threads while callbacks are replaced, cleared
// and call back into the kit: every frame arrives exactly once and in order
// per device. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "receive_support.h"
#include "zvis.h"

namespace {

using namespace receive_support;

// 64 devices of 120 frames each, fed by 8 threads in random chunks.
constexpr int kDevices = 64;
constexpr int kFeeders = 8;
constexpr uint32_t kFrames = 120;

// Each device is fed under its own mutex, so its chunks never overlap. The pressure callback runs
// inside the feeding call and so updates last_seq and delivered under that same lock.
struct Device {
    std::string id;
    std::vector<uint8_t> stream;  // all frames of the device, back to back
    std::mutex feeding;           // keeps one device's chunks in order
    size_t pos = 0;               // guarded by feeding
    uint32_t last_seq = 0;        // guarded by feeding (callbacks run in the feeding call)
    uint32_t delivered = 0;       // guarded by feeding
};

std::array<Device, kDevices>& devices() {
    static std::array<Device, kDevices> d;
    return d;
}

// Atomic because the callbacks run on whichever feeder thread completed a frame.
std::atomic<int> out_of_order{0};
std::atomic<int> unknown_device{0};
std::atomic<int> extra_calls{0};

// Maps "cc-<n>" back to devices()[n]. The "side-" identifiers fed by shear_feeds_other, and any n
// outside 0..63, give nullptr.
Device* device_of(const char* id) {
    const std::string s(id);
    if (s.rfind("cc-", 0) != 0) return nullptr;
    const int i = std::stoi(s.substr(3));
    return i >= 0 && i < kDevices ? &devices()[static_cast<size_t>(i)] : nullptr;
}

// The counting callback: stays registered for the whole run.
void count_pressure(const char* id, const zvis_pressure_data* d) {
    Device* dev = device_of(id);
    if (dev == nullptr) {
        ++unknown_device;
        return;
    }
    // Sequence numbers start at 1 on every device, which matches last_seq starting at 0.
    if (d->seq_num != dev->last_seq + 1) ++out_of_order;
    dev->last_seq = d->seq_num;
    ++dev->delivered;
}

// Callbacks that call back into the kit.
void imu_builds(const char*, const zvis_imu_data*) {
    // Builds and frees a request from inside a callback, so the kit is re-entered during dispatch.
    ZvisBytes b = zvis_build_battery_request(7);
    zvis_free_bytes(b.data, b.len);
    ++extra_calls;
}
void shear_feeds_other(const char* id, const zvis_shear_data* d) {
    const std::string side = std::string("side-") + id;
    // An empty chunk registers the derived identifier, and every 16th sample disconnects it again,
    // so the registry changes while frames are being dispatched.
    zvis_did_receive_data(side.c_str(), nullptr, 0);
    if (d->seq_num % 16 == 0) zvis_on_device_disconnected(side.c_str());
    ++extra_calls;
}
void battery_toggles(const char*, const zvis_battery_data* b) {
    // Re-registers the shear slot from inside a battery callback on even percentages. It also
    // queries and frees device info for an identifier that is never fed.
    if (b->battery_pct % 2 == 0) zvis_set_shear_callback(shear_feeds_other);
    zvis_device_info* info = zvis_get_device_info("x");
    zvis_free_device_info(info);
    ++extra_calls;
}
void event_noop(const char*, const zvis_device_event*) { ++extra_calls; }

std::vector<uint8_t> device_stream(uint32_t device) {
    std::vector<uint8_t> out;
    for (uint32_t seq = 1; seq <= kFrames; ++seq) {
        // Even devices report device 2 and odd ones 3. Every frame carries all four parts, and
        // battery_pct equals seq, so battery_toggles acts on every other frame. Every tenth frame
        // also carries an event.
        auto resp = pressure_resp(seq, 2 + static_cast<int32_t>(device % 2));
        auto& s = *resp.sensor_data;
        s.shear_data.emplace().shear_force_x = {1, 2, 3};
        s.imu_data.emplace().acc_x = static_cast<int32_t>(seq);
        s.battery_data.emplace().battery_pct = seq;
        if (seq % 10 == 0) resp.device_event = zvis::proto::DeviceEvent{seq, 6};
        append(out, frame_of(resp));
    }
    return out;
}

TEST(ReceiveConcurrency, ManyDevicesManyThreadsCallbacksChurning) {
    for (int i = 0; i < kDevices; ++i) {
        auto& d = devices()[static_cast<size_t>(i)];
        d.id = "cc-" + std::to_string(i);
        d.stream = device_stream(static_cast<uint32_t>(i));
    }
    zvis_set_pressure_callback(count_pressure);
    zvis_set_imu_callback(imu_builds);
    zvis_set_shear_callback(shear_feeds_other);
    zvis_set_battery_callback(battery_toggles);
    zvis_set_device_event_callback(event_noop);

    std::atomic<int> finished{0};
    std::atomic<bool> feeding_done{false};
    // Two threads replace and clear the other slots all the time.
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([t, &feeding_done] {
            std::mt19937 rng(static_cast<uint32_t>(t) + 99);
            while (!feeding_done.load()) {
                // Nine outcomes, with 8 only yielding. The pressure slot is only ever set to
                // count_pressure again, so counting never loses a frame to the churn.
                switch (rng() % 9) {
                    case 0: zvis_set_imu_callback(imu_builds); break;
                    case 1: zvis_set_imu_callback(nullptr); break;
                    case 2: zvis_set_shear_callback(shear_feeds_other); break;
                    case 3: zvis_set_shear_callback(nullptr); break;
                    case 4: zvis_set_battery_callback(battery_toggles); break;
                    case 5: zvis_set_battery_callback(nullptr); break;
                    case 6: zvis_set_device_event_callback(rng() % 2 ? event_noop : nullptr); break;
                    case 7: zvis_set_pressure_callback(count_pressure); break;  // replaced by itself
                    default: std::this_thread::yield(); break;
                }
            }
        });
    }
    std::vector<std::thread> feeders;
    for (int t = 0; t < kFeeders; ++t) {
        feeders.emplace_back([t, &finished] {
            std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1);
            std::uniform_int_distribution<int> pick(0, kDevices - 1);
            std::uniform_int_distribution<size_t> chunk_len(1, 90);
            // Each device adds one to finished, from the thread that feeds its last byte, so the
            // loop ends once all 64 are fully fed.
            while (finished.load() < kDevices) {
                Device& d = devices()[static_cast<size_t>(pick(rng))];
                // try_to_lock skips a device that another feeder holds instead of waiting for it.
                // Holding the lock is what keeps a device's chunks in stream order.
                std::unique_lock lock(d.feeding, std::try_to_lock);
                if (!lock.owns_lock() || d.pos == d.stream.size()) continue;
                // Chunks of 1 to 90 bytes split frames at arbitrary points, and the last chunk is
                // clipped to what remains.
                const size_t n = std::min(chunk_len(rng), d.stream.size() - d.pos);
                zvis_did_receive_data(d.id.c_str(), d.stream.data() + d.pos, n);
                d.pos += n;
                if (d.pos == d.stream.size()) ++finished;
            }
        });
    }
    for (auto& t : feeders) t.join();
    // The churners stop only after every byte has been fed, so callbacks keep changing for the
    // whole feeding phase.
    feeding_done = true;
    for (auto& t : churners) t.join();
    zvis_set_pressure_callback(nullptr);
    zvis_set_imu_callback(nullptr);
    zvis_set_shear_callback(nullptr);
    zvis_set_battery_callback(nullptr);
    zvis_set_device_event_callback(nullptr);

    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(unknown_device.load(), 0);
    for (auto& d : devices()) {
        // The lock is taken only to keep the guarded-by rule. Every device must have seen all 120
        // frames, the last one being 120.
        std::lock_guard lock(d.feeding);
        EXPECT_EQ(d.delivered, kFrames) << d.id;
        EXPECT_EQ(d.last_seq, kFrames) << d.id;
    }
    EXPECT_GT(extra_calls.load(), 0);  // the re-entrant callbacks did run
}

}  // namespace
