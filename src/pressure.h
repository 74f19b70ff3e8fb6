// Resistance -> force conversion of the insole's cells. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zvis::pressure {

inline constexpr size_t kPressureChannels = 48;
inline constexpr size_t kShearChannels = 3;

// Foot identifiers accepted by the calibration.
bool valid_foot(uint8_t foot);

// Load in newtons (rounded to 0.001 N) of one channel; 0 for resistances
// outside 1..999999 ohms. foot must be valid.
double channel_load(int32_t resistance_ohms, size_t channel, uint8_t foot);

// One load per resistance, channel index = position. out.size() must be at
// least resistances.size().
void calibrate(std::span<const int32_t> resistances, uint8_t foot, std::span<double> out);

struct ShearForce {
    double force_x = 0;
    double force_y = 0;
    double normal_force = 0;
};

// The three shear sensors, sensor 0 first. Needs at least 48 resistances.
std::array<ShearForce, kShearChannels> derive_shear(std::span<const int32_t> resistances, uint8_t foot);

}  // namespace zvis::pressure
