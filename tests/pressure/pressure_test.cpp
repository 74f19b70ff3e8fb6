/*
 * Checks how insole cell resistances become loads. channel_load picks a pressure-cell or a
 * shear-cell curve by channel and rounds to milli-newtons. calibrate applies it by index over a
 * whole vector. derive_shear groups twelve shear channels into three sensors of four cells each: x
 * and y shear come from each cell's signed position, and the normal force from the cells' sum.
 * Both feet share the curves and the shear channels, but each foot orders those channels
 * differently within the sensors. valid_foot accepts only the two foot identifiers used here.
 */
#include "pressure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zvis::pressure {
namespace {

// These two identifiers are exactly the values valid_foot accepts, as the last test checks over
// every byte.
constexpr uint8_t kLeft = 2;
constexpr uint8_t kRight = 3;

TEST(ChannelLoad, KnownValues) {
    struct Case {
        int32_t ohms;
        size_t channel;
        double newtons;
    };
    // Resistances of zero, below zero and 1000000 all give 0. At 10000 ohm the two curves part by
    // channel: 0 is a pressure cell and 12 a shear cell.
    const Case cases[] = {
        {0, 0, 0.0},
        {-5, 0, 0.0},
        {1000000, 0, 0.0},
        {999999, 0, 0.0},      // accepted, but rounds to 0
        {10000, 0, 52.91},     // pressure-cell curve
        {10000, 12, 340.268},  // shear-cell curve
        {100000, 12, 0.044},   // shear curve negative: linear fallback
        {100000, 0, 4.265},
        // Far above 2^52 milli-newtons: adding 0.5 and flooring would round
        // this odd integer up; rounding half away from zero must not.
        {5, 12, 7824827685457117.0 / 1000.0},
    };
    for (const auto& c : cases) {
        // Every case runs for both feet, so a curve that depended on the foot would fail here.
        for (uint8_t foot : {kLeft, kRight}) {
            EXPECT_EQ(channel_load(c.ohms, c.channel, foot), c.newtons)
                << c.ohms << " ohm on channel " << c.channel << ", foot " << int(foot);
        }
    }
}

// Both feet use the shear-cell curve on the same twelve channels.
TEST(ChannelLoad, CurveChosenByChannel) {
    // Every channel outside this list must take the pressure-cell curve, so adding or dropping a
    // shear channel moves its expected 10000-ohm load between 52.91 and 340.268.
    const std::vector<size_t> shear_cells = {5, 6, 12, 15, 25, 26, 29, 30, 36, 37, 38, 39};
    for (uint8_t foot : {kLeft, kRight}) {
        for (size_t ch = 0; ch < kPressureChannels; ++ch) {
            const bool shear = std::find(shear_cells.begin(), shear_cells.end(), ch) != shear_cells.end();
            EXPECT_EQ(channel_load(10000, ch, foot), shear ? 340.268 : 52.91)
                << "channel " << ch << ", foot " << int(foot);
        }
    }
}

TEST(Calibrate, OneLoadPerResistanceByPosition) {
    std::vector<int32_t> r(60, 10000);
    r[3] = 0;
    // out starts at -1 so that any entry calibrate leaves unwritten cannot pass as a load; the
    // sixty inputs go beyond the 48 cells derive_shear reads.
    std::vector<double> out(60, -1.0);
    calibrate(r, kLeft, out);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(out[i], channel_load(r[i], i, kLeft)) << i;
    EXPECT_EQ(out[3], 0.0);
    EXPECT_EQ(out[12], 340.268);
    EXPECT_EQ(out[59], 52.91);  // beyond 48: the pressure-cell curve
}

TEST(DeriveShear, UniformLoadHasNoShear) {
    const std::vector<int32_t> r(48, 10000);
    for (uint8_t foot : {kLeft, kRight}) {
        for (const auto& s : derive_shear(r, foot)) {
            EXPECT_DOUBLE_EQ(s.force_x, 0.0);
            EXPECT_DOUBLE_EQ(s.force_y, 0.0);
            // Each cell loads 340.268 here, and a sensor's normal force is five times the sum of
            // its four cells: 4 × 5 × 340.268 = 6805.36. The signs of t0..t3 cancel pairwise in
            // both x and y.
            EXPECT_DOUBLE_EQ(s.normal_force, 6805.36);
        }
    }
}

// Loading a single cell shows where it sits: which sensor, and which of the
// four positions (t0..t3) by the signs of the shear components.
TEST(DeriveShear, CellArrangementPerFoot) {
    const double f = 5 * 340.268;                                     // one shear cell at 10000 ohm
    const double signs[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};  // (x, y) of t0..t3
    struct Foot {
        uint8_t id;
        size_t cells[3][4];
    };
    // cells[k][j] is the channel at position t_j of sensor k. The right foot swaps the first two
    // sensors and exchanges t0 with t1 and t2 with t3, which flips the x sign: channel 12 is t0 of
    // sensor 0 on the left but t1 of sensor 1 on the right.
    const Foot feet[] = {
        {kLeft, {{12, 37, 36, 5}, {38, 15, 6, 39}, {29, 30, 25, 26}}},
        {kRight, {{15, 38, 39, 6}, {37, 12, 5, 36}, {30, 29, 26, 25}}},
    };
    for (const auto& foot : feet) {
        for (size_t k = 0; k < 3; ++k) {
            for (size_t j = 0; j < 4; ++j) {
                // Channels at 0 ohm load nothing, so only the sensor holding the loaded channel
                // may show any force.
                std::vector<int32_t> r(48, 0);
                r[foot.cells[k][j]] = 10000;
                const auto shear = derive_shear(r, foot.id);
                for (size_t s = 0; s < 3; ++s) {
                    SCOPED_TRACE(testing::Message()
                                 << "foot " << int(foot.id) << " channel " << foot.cells[k][j] << " sensor " << s);
                    const double on = s == k ? 1.0 : 0.0;
                    // A cell's shear is 1.5 times its normal contribution, signed by its position.
                    EXPECT_NEAR(shear[s].force_x, on * signs[j][0] * 1.5 * f, 1e-9);
                    EXPECT_NEAR(shear[s].force_y, on * signs[j][1] * 1.5 * f, 1e-9);
                    EXPECT_NEAR(shear[s].normal_force, on * f, 1e-9);
                }
            }
        }
    }
}

TEST(DeriveShear, Channel37DiffersBetweenFeet) {
    std::vector<int32_t> r(48, 0);
    r[37] = 10000;
    const auto left = derive_shear(r, kLeft);
    // On the left, 37 is t1 of sensor 0, so x and y are both +1.5 × 1701.34 = 2552.01. On the
    // right it is t0 of sensor 1, so x turns negative and sensor 0 stays empty.
    EXPECT_NEAR(left[0].force_x, 2552.01, 1e-9);
    EXPECT_NEAR(left[0].force_y, 2552.01, 1e-9);
    EXPECT_NEAR(left[0].normal_force, 1701.34, 1e-9);
    for (size_t s : {1, 2}) {
        EXPECT_EQ(left[s].force_x, 0.0);
        EXPECT_EQ(left[s].force_y, 0.0);
        EXPECT_EQ(left[s].normal_force, 0.0);
    }
    const auto right = derive_shear(r, kRight);
    EXPECT_EQ(right[0].normal_force, 0.0);
    EXPECT_NEAR(right[1].force_x, -2552.01, 1e-9);
    EXPECT_NEAR(right[1].force_y, 2552.01, 1e-9);
    EXPECT_NEAR(right[1].normal_force, 1701.34, 1e-9);
}

TEST(ValidFoot, OnlyLeftAndRight) {
    // All 256 byte values are tried, so any extra accepted value fails.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(valid_foot(uint8_t(v)), v == 2 || v == 3) << v;
}

}  // namespace
}  // namespace zvis::pressure
