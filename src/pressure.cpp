#include "pressure.h"

#include <algorithm>
#include <cmath>

namespace zvis::pressure {
namespace {

// The twelve shear cells of each foot, four per shear sensor in the order
// t0, t1, t2, t3. Both feet use the same twelve channels, arranged
// differently (the right insole is the mirror image of the left).
constexpr std::array<std::array<size_t, 4>, kShearChannels> kLeftShearCells = {{
    {12, 37, 36, 5},
    {38, 15, 6, 39},
    {29, 30, 25, 26},
}};
constexpr std::array<std::array<size_t, 4>, kShearChannels> kRightShearCells = {{
    {15, 38, 39, 6},
    {37, 12, 5, 36},
    {30, 29, 26, 25},
}};

constexpr uint8_t kFootLeft = 2;
constexpr uint8_t kFootRight = 3;

const std::array<std::array<size_t, 4>, kShearChannels>& shear_cells(uint8_t foot) {
    return foot == kFootRight ? kRightShearCells : kLeftShearCells;
}

bool is_shear_cell(size_t channel, uint8_t foot) {
    for (const auto& sensor : shear_cells(foot)) {
        for (size_t cell : sensor) {
            if (cell == channel) return true;
        }
    }
    return false;
}

struct Cubic {
    double k3, k2, k1, k0;
};

// The evaluation order is fixed, ((k3*c3 + k2*c2) + k1*c) + k0, so that every
// front end gets loads that are equal to the last bit.
double eval(const Cubic& k, double c, double c2, double c3) { return ((k.k3 * c3 + k.k2 * c2) + k.k1 * c) + k.k0; }

constexpr Cubic kShearCurve = {99791.477, -10538.512, 449.733, -4.682};
constexpr Cubic kPressureFitA = {2007.326985, -256.285963, 62.813675, -0.135223};
constexpr Cubic kPressureFitB = {2368.430831, -349.814487, 68.211981, -0.242637};
constexpr Cubic kPressureFitC = {1768.265833, -238.361756, 59.015619, -0.139622};

constexpr double kStandardGravity = 9.80665;

// Round half away from zero. Adding the largest double below 0.5 (rather
// than 0.5) keeps values just under a half from rounding up.
double round_half_away(double v) {
    constexpr double kJustUnderHalf = 0.49999999999999994;
    return std::trunc(v + std::copysign(kJustUnderHalf, v));
}

}  // namespace

bool valid_foot(uint8_t foot) { return foot == kFootLeft || foot == kFootRight; }

double channel_load(int32_t resistance_ohms, size_t channel, uint8_t foot) {
    if (resistance_ohms < 1 || resistance_ohms > 999999) return 0.0;
    const double c = 1000.0 / static_cast<double>(resistance_ohms);
    const double c2 = c * c;
    const double c3 = c * c2;

    double f = 0.0;
    if (is_shear_cell(channel, foot)) {
        f = eval(kShearCurve, c, c2, c3);
    } else {
        const double a = eval(kPressureFitA, c, c2, c3);
        const double b = eval(kPressureFitB, c, c2, c3);
        const double cc = eval(kPressureFitC, c, c2, c3);
        f = (cc + (a + b)) / 3.0;
    }
    // The fits go negative for very light loads; a small linear fallback
    // keeps a touched cell distinguishable from an untouched one.
    if (f <= 0.0) f = (c - 0.001) * 0.5;
    f = std::max(f, 0.0);  // kilograms-force
    return round_half_away(f * kStandardGravity * 1000.0) / 1000.0;
}

void calibrate(std::span<const int32_t> resistances, uint8_t foot, std::span<double> out) {
    const size_t n = std::min(resistances.size(), out.size());
    for (size_t i = 0; i < n; ++i) out[i] = channel_load(resistances[i], i, foot);
}

std::array<ShearForce, kShearChannels> derive_shear(std::span<const int32_t> resistances, uint8_t foot) {
    std::array<ShearForce, kShearChannels> result{};
    if (resistances.size() < kPressureChannels) return result;
    const auto& cells = shear_cells(foot);
    for (size_t k = 0; k < kShearChannels; ++k) {
        double f[4];
        for (size_t j = 0; j < 4; ++j) {
            const size_t ch = cells[k][j];
            f[j] = 5.0 * channel_load(resistances[ch], ch, foot);
        }
        result[k].force_x = ((f[1] + f[3]) - (f[0] + f[2])) * 1.5;
        result[k].force_y = ((f[1] + f[0]) - (f[2] + f[3])) * 1.5;
        result[k].normal_force = ((f[1] + f[0]) + f[2]) + f[3];
    }
    return result;
}

}  // namespace zvis::pressure
