// The synthetic sensor stream: one detached worker per identifier feeding a
// framed InsoleResp every 20 ms through the ordinary receive path.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "c/device_id.h"
#include "protocol/mock_samples.h"
#include "zvis.h"

namespace {

using namespace std::chrono_literals;
namespace proto = zvis::proto;

constexpr auto kPeriod = 20ms;

// Identifier -> generation of the start that owns it. A worker runs only
// while its own generation is in the table, so a stop followed at once by a
// new start ends the earlier worker instead of letting two feed one device.
struct ActiveStreams {
    std::mutex mutex;
    std::unordered_map<std::string, uint64_t> streams;
    uint64_t next_generation = 0;
};

ActiveStreams& active() {
    // Never destroyed: detached workers may still look it up while the
    // process runs its exit-time destructors.
    static auto& table = *new ActiveStreams;
    return table;
}

bool still_active(const std::string& id, uint64_t generation) {
    auto& table = active();
    std::lock_guard lock(table.mutex);
    auto it = table.streams.find(id);
    return it != table.streams.end() && it->second == generation;
}

// Removes the identifier only if it still belongs to this start.
void deactivate(const std::string& id, uint64_t generation) {
    auto& table = active();
    std::lock_guard lock(table.mutex);
    auto it = table.streams.find(id);
    if (it != table.streams.end() && it->second == generation) table.streams.erase(it);
}

void feed_one(const std::string& id, uint64_t n) {
    const auto frame = proto::mock_sample_frame(id, n);
    if (frame.empty()) return;  // this sample is skipped
    zvis_did_receive_data(id.c_str(), frame.data(), frame.size());
}

void run_worker(const std::string& id, uint64_t generation) {
    uint64_t n = 0;
    while (still_active(id, generation)) {
        ++n;
        try {
            feed_one(id, n);
        } catch (...) {
            // Out of memory: this sample is lost, the stream goes on.
        }
        std::this_thread::sleep_for(kPeriod);
    }
}

}  // namespace

extern "C" {

ZVIS_API void zvis_start_mock_stream(const char* device_id) {
    const auto checked = zvis::c::checked_device_id(device_id);
    if (!checked) return;
    try {
        const std::string id(*checked);
        auto& table = active();
        uint64_t generation;
        {
            std::lock_guard lock(table.mutex);
            if (table.streams.contains(id)) return;
            generation = ++table.next_generation;
            table.streams.emplace(id, generation);
        }
        try {
            std::thread([id, generation] {
                try {
                    run_worker(id, generation);
                } catch (...) {
                    // The worker is gone: let a later start begin a new one.
                    deactivate(id, generation);
                }
            }).detach();
        } catch (...) {
            // No worker: the identifier must not look like it is streaming.
            deactivate(id, generation);
        }
    } catch (...) {}
}

ZVIS_API void zvis_stop_mock_stream(void) {
    try {
        auto& table = active();
        std::lock_guard lock(table.mutex);
        table.streams.clear();
    } catch (...) {}
}

}  // extern "C"
