// The synthetic sensor stream: one detached worker per identifier feeding a
// framed InsoleResp every 20 ms through the ordinary receive path.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "c/mock_stream.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/utf8.h"
#include "zvis.h"

namespace {

using namespace std::chrono_literals;
namespace proto = zvis::proto;

constexpr auto kPeriod = 20ms;
constexpr size_t kChannels = ZVIS_PRESSURE_CHANNELS;
constexpr size_t kShearChannels = ZVIS_SHEAR_CHANNELS;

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

struct Profile {
    int32_t device_id;
    double pressure_phase;
    double shear_phase;
    uint32_t battery_pct;
    uint32_t voltage_mv;
};

constexpr Profile kRight{proto::DEVICE_RIGHT, 0.5, 0.3, 91, 4070};
constexpr Profile kLeft{proto::DEVICE_LEFT, 0.0, 0.0, 95, 4100};

// Contains "right" after lower-casing. ASCII lower-casing decides this
// exactly like full Unicode lower-casing: UTF-8 sequences of other
// characters hold no ASCII bytes, and the only non-ASCII characters that
// lower-case to ASCII letters are U+212A (to k, not in "right") and U+0130
// (to i followed by U+0307, which cannot be followed by "ght").
bool mentions_right(std::string_view id) {
    constexpr std::string_view word = "right";
    if (id.size() < word.size()) return false;
    for (size_t i = 0; i + word.size() <= id.size(); ++i) {
        size_t j = 0;
        while (j < word.size()) {
            char c = id[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[j]) break;
            ++j;
        }
        if (j == word.size()) return true;
    }
    return false;
}

const Profile& profile_for(std::string_view id) {
    if (mentions_right(id)) return kRight;
    if (id.size() == 1 && (id[0] == '1' || id[0] == '3')) return kRight;
    return kLeft;
}

// Truncation toward zero, saturating at the int32 limits, NaN as 0.
int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

proto::InsoleResp make_sample(const Profile& p, uint64_t n) {
    const double dn = static_cast<double>(n);
    proto::SensorData s;
    s.device_id = p.device_id;
    s.timestamp_ms = static_cast<uint32_t>(20 * n);
    s.seq_num = static_cast<uint32_t>(n);

    auto& pressure = s.pressure_data.emplace();
    pressure.pressure.resize(kChannels);
    for (size_t k = 0; k < kChannels; ++k) {
        const double angle = 0.2 * static_cast<double>(k) + 0.1 * dn + p.pressure_phase;
        pressure.pressure[k] = to_i32((std::sin(angle) + 1.0) * 500.0);
    }

    auto& shear = s.shear_data.emplace();
    for (size_t j = 0; j < kShearChannels; ++j) {
        const double angle = 0.15 * dn + 0.5 * static_cast<double>(j) + p.shear_phase;
        shear.shear_force_x.push_back(to_i32((std::sin(angle) + 1.0) * 200.0));
        shear.shear_force_y.push_back(to_i32((std::cos(angle) + 1.0) * 200.0));
    }

    auto& imu = s.imu_data.emplace();
    const double a = 0.05 * dn;
    imu.acc_x = imu.raw_acc_x = to_i32(std::sin(a) * 1000.0);
    imu.acc_y = imu.raw_acc_y = to_i32(std::cos(a) * 1000.0);
    imu.acc_z = imu.raw_acc_z = 16384;
    imu.acc_scale = 0.48828125f;
    imu.gyro_scale = 0.06103515625f;

    auto& battery = s.battery_data.emplace();
    battery.battery_pct = p.battery_pct;
    battery.voltage_mv = p.voltage_mv;

    proto::InsoleResp resp;
    resp.sensor_data = std::move(s);
    return resp;
}

std::vector<uint8_t> frame_sample(const Profile& p, uint64_t n) {
    const auto payload = proto::encode(make_sample(p, n));
    proto::FrameHeader header;
    header.version = proto::kFrameVersion;
    header.frame_type = proto::kFrameType;
    header.src_id = proto::kHostSourceId;
    header.dst_id = proto::kDefaultDestId;
    header.reserved = 0;
    std::vector<uint8_t> frame;
    if (proto::encode_frame(payload, header, frame)) frame.clear();  // too large: no frame
    return frame;
}

void feed_one(const std::string& id, const Profile& p, uint64_t n) {
    const auto frame = frame_sample(p, n);
    if (frame.empty()) return;  // this sample is skipped
    zvis_did_receive_data(id.c_str(), frame.data(), frame.size());
}

void run_worker(const std::string& id, uint64_t generation) {
    const Profile& profile = profile_for(id);
    uint64_t n = 0;
    while (still_active(id, generation)) {
        ++n;
        try {
            feed_one(id, profile, n);
        } catch (...) {
            // Out of memory: this sample is lost, the stream goes on.
        }
        std::this_thread::sleep_for(kPeriod);
    }
}

}  // namespace

std::vector<uint8_t> zvis::c::mock_sample_frame(std::string_view device_id, uint64_t n) {
    return frame_sample(profile_for(device_id), n);
}

extern "C" {

ZVIS_API void zvis_start_mock_stream(const char* device_id) {
    if (device_id == nullptr) return;
    try {
        const std::string id(device_id);
        if (!proto::valid_utf8(id)) return;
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
    } catch (...) {
    }
}

ZVIS_API void zvis_stop_mock_stream(void) {
    try {
        auto& table = active();
        std::lock_guard lock(table.mutex);
        table.streams.clear();
    } catch (...) {
    }
}

}  // extern "C"
