/*
 * Checks how many values the two calibration exports write and which status codes they return.
 * Each test fills the output with kSentinel first, so any slot still holding it was left
 * untouched. Inputs longer than 48 readings and capacities above the minimum are accepted.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zvis.h"

namespace {

constexpr double kSentinel = -12345.0;

TEST(CCalibratePressure, WritesExactlyFortyEightLoads) {
    std::vector<int32_t> r(60, 10000);
    r[0] = 0;
    std::vector<double> out(61, kSentinel);
    // Foot 2 with 60 readings and capacity 60: only the first 48 readings are used. A reading of 0
    // gives 0.0, and 10000 gives 52.91 in most slots but 340.268 in slot 12.
    ASSERT_EQ(zvis_calibrate_pressure(r.data(), r.size(), 2, out.data(), 60), 0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 52.91);
    EXPECT_EQ(out[12], 340.268);
    EXPECT_EQ(out[47], 52.91);
    for (size_t i = 48; i < out.size(); ++i) EXPECT_EQ(out[i], kSentinel) << i;
}

TEST(CDeriveShear, WritesNineValuesSensorZeroFirst) {
    std::vector<int32_t> r(48, 0);
    r[37] = 10000;
    std::vector<double> out(10, kSentinel);
    // Capacity 3 means three sensors of three values each, nine in all; reading 37 alone feeds
    // sensor zero, whose values come first.
    ASSERT_EQ(zvis_derive_shear(r.data(), r.size(), 2, out.data(), 3), 0);
    EXPECT_NEAR(out[0], 2552.01, 1e-9);
    EXPECT_NEAR(out[1], 2552.01, 1e-9);
    EXPECT_NEAR(out[2], 1701.34, 1e-9);
    for (size_t i = 3; i < 9; ++i) EXPECT_EQ(out[i], 0.0) << i;
    EXPECT_EQ(out[9], kSentinel);
}

// Status codes in check order: null pointer, then short arrays (even when
// the foot is also wrong), then the foot. Nothing is written on failure.
TEST(CCalibrationStatus, CheckOrderAndNoWrites) {
    using Fn = int32_t (*)(const int32_t*, size_t, uint8_t, double*, size_t);
    struct Export {
        const char* name;
        Fn fn;
        size_t capacity;  // the smallest accepted output capacity
    };
    const Export exports[] = {
        {"zvis_calibrate_pressure", zvis_calibrate_pressure, 48},
        {"zvis_derive_shear", zvis_derive_shear, 3},
    };
    const std::vector<int32_t> r(48, 10000);
    // capacity_shortfall is subtracted from the export's smallest accepted capacity, so 1 makes
    // the output one slot too small.
    struct Case {
        const char* what;
        bool null_input;
        bool null_output;
        size_t count;
        size_t capacity_shortfall;
        uint8_t foot;
        int32_t status;
    };
    const Case cases[] = {
        {"null input", true, false, 48, 0, 2, -1},
        {"null output", false, true, 48, 0, 2, -1},
        {"null beats short count", true, false, 0, 0, 9, -1},
        {"count 47", false, false, 47, 0, 2, -3},
        {"count 47, bad foot", false, false, 47, 0, 9, -3},
        {"capacity short by one", false, false, 48, 1, 2, -3},
        {"capacity short, bad foot", false, false, 48, 1, 0, -3},
        {"foot 0", false, false, 48, 0, 0, -2},
        {"foot 1", false, false, 48, 0, 1, -2},
        {"foot 4", false, false, 48, 0, 4, -2},
        {"right foot", false, false, 48, 0, 3, 0},
    };
    for (const auto& e : exports) {
        for (const auto& c : cases) {
            std::vector<double> out(48, kSentinel);
            const int32_t status = e.fn(c.null_input ? nullptr : r.data(), c.count, c.foot,
                                        c.null_output ? nullptr : out.data(), e.capacity - c.capacity_shortfall);
            EXPECT_EQ(status, c.status) << e.name << ": " << c.what;
            // A failing status must leave every slot of the output at kSentinel.
            if (status != 0) {
                for (double v : out) ASSERT_EQ(v, kSentinel) << e.name << ": " << c.what;
            }
        }
    }
}

}  // namespace
