// The mock insole's samples: smooth waves per cell, phase-shifted per foot.
#include "protocol/mock_samples.h"

#include <cmath>
#include <limits>

#include "pressure.h"
#include "protocol/frame.h"
#include "protocol/imu_units.h"

namespace zvis::proto {

namespace {

constexpr size_t kChannels = pressure::kPressureChannels;
constexpr size_t kShearChannels = pressure::kShearChannels;

struct Profile {
    int32_t device_id;
    double pressure_phase;
    double shear_phase;
    uint32_t battery_pct;
    uint32_t voltage_mv;
};

constexpr Profile kRight{DEVICE_RIGHT, 0.5, 0.3, 91, 4070};
constexpr Profile kLeft{DEVICE_LEFT, 0.0, 0.0, 95, 4100};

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

InsoleResp make_sample(const Profile& p, uint64_t n) {
    const double dn = static_cast<double>(n);
    SensorData s;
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
    imu.acc_scale = imu::kDefaultAccScale;
    imu.gyro_scale = imu::kDefaultGyroScale;

    auto& battery = s.battery_data.emplace();
    battery.battery_pct = p.battery_pct;
    battery.voltage_mv = p.voltage_mv;

    InsoleResp resp;
    resp.sensor_data = std::move(s);
    return resp;
}

}  // namespace

int32_t mock_foot(std::string_view device_id) { return profile_for(device_id).device_id; }

InsoleResp mock_sample(std::string_view device_id, uint64_t n) { return make_sample(profile_for(device_id), n); }

std::vector<uint8_t> mock_sample_frame(std::string_view device_id, uint64_t n) {
    const auto payload = encode(mock_sample(device_id, n));
    std::vector<uint8_t> frame;
    // The mock sends its frames with the kit's own header bytes.
    if (!encode_frame(payload, host_frame_header(), frame)) frame.clear();  // too large: no frame
    return frame;
}

}  // namespace zvis::proto
