// Physical values of an IMU sample: counts times the effective scale. One
// rule for every output (JSON texts, C records, sample columns), so that all
// of them show the same number for the same message.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/messages.h"

namespace zvis::proto::imu {

// What a scale of 0 (the insole sent none) stands for.
inline constexpr float kDefaultAccScale = 0.48828125f;      // milli-g per count
inline constexpr float kDefaultGyroScale = 0.06103515625f;  // dps per count

inline float acc_scale(const ImuData& m) { return m.acc_scale != 0.0f ? m.acc_scale : kDefaultAccScale; }
inline float gyro_scale(const ImuData& m) { return m.gyro_scale != 0.0f ? m.gyro_scale : kDefaultGyroScale; }

// count times scale in single precision (as the insole computes it), widened
// afterwards. Not finite when the scale is not.
inline double physical(int32_t count, float scale) { return static_cast<double>(static_cast<float>(count) * scale); }

// Acceleration in milli-g, x y z. An axis whose calibrated count is 0 falls
// back on its raw count (insoles streaming raw values only).
inline std::array<double, 3> acc_mg(const ImuData& m) {
    const float s = acc_scale(m);
    return {physical(m.acc_x != 0 ? m.acc_x : m.raw_acc_x, s), physical(m.acc_y != 0 ? m.acc_y : m.raw_acc_y, s),
            physical(m.acc_z != 0 ? m.acc_z : m.raw_acc_z, s)};
}

// Rotation rate in degrees per second, x y z.
inline std::array<double, 3> gyro_dps(const ImuData& m) {
    const float s = gyro_scale(m);
    return {physical(m.gyro_x, s), physical(m.gyro_y, s), physical(m.gyro_z, s)};
}

}  // namespace zvis::proto::imu
