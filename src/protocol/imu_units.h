// The IMU's physical units, one rule for every output (JSON, the C records,
// sample batches): a count times the scale the insole sent, or the default
// scale when it sent 0; acceleration takes the raw count of an axis whose
// calibrated count is 0 (gyroscope never does); products in single
// precision, as the insole computes them.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/messages.h"

namespace zvis::proto {

inline constexpr float kDefaultAccScale = 0.48828125f;      // milli-g per count
inline constexpr float kDefaultGyroScale = 0.06103515625f;  // degrees per second per count

struct ImuPhysical {
    float acc_scale = 0.0f;  // the effective scales
    float gyro_scale = 0.0f;
    std::array<float, 3> acc_mg{};
    std::array<float, 3> gyro_dps{};
};

constexpr float effective_scale(float sent, float fallback) { return sent != 0.0f ? sent : fallback; }

constexpr ImuPhysical imu_physical(const ImuData& m) {
    ImuPhysical p;
    p.acc_scale = effective_scale(m.acc_scale, kDefaultAccScale);
    p.gyro_scale = effective_scale(m.gyro_scale, kDefaultGyroScale);
    const auto acc = [&](int32_t calibrated, int32_t raw) {
        return static_cast<float>(calibrated != 0 ? calibrated : raw) * p.acc_scale;
    };
    p.acc_mg = {acc(m.acc_x, m.raw_acc_x), acc(m.acc_y, m.raw_acc_y), acc(m.acc_z, m.raw_acc_z)};
    p.gyro_dps = {static_cast<float>(m.gyro_x) * p.gyro_scale, static_cast<float>(m.gyro_y) * p.gyro_scale,
                  static_cast<float>(m.gyro_z) * p.gyro_scale};
    return p;
}

}  // namespace zvis::proto
