#include "timebase.h"

#include "simulated_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zvis::timebase {
namespace {

using sim::Delivery;
using sim::Scenario;

// The alignment goal: after removing the link's minimum delivery delay (one
// constant, the same for both feet), |mapped - true| within 2 ms at the 95th
// percentile and 5 ms at worst.
constexpr double kGoalP95_ms = 2.0;
constexpr double kGoalMax_ms = 5.0;
constexpr double kSettle_s = 10.0;

struct Figures {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
    size_t count = 0;

    bool meets_goal() const { return count > 0 && p95 <= kGoalP95_ms && max <= kGoalMax_ms; }
};

Figures figures(std::vector<double> abs_errors_ms) {
    Figures f;
    f.count = abs_errors_ms.size();
    if (f.count == 0) {
        return f;
    }
    std::sort(abs_errors_ms.begin(), abs_errors_ms.end());
    const auto at = [&](double q) { return abs_errors_ms[static_cast<size_t>(q * double(f.count - 1))]; };
    f.p50 = at(0.50);
    f.p95 = at(0.95);
    f.max = abs_errors_ms.back();
    return f;
}

std::string describe(const Figures& f) {
    char text[128];
    std::snprintf(text, sizeof text, "p50 %.3f ms, p95 %.3f ms, max %.3f ms over %zu samples", f.p50, f.p95, f.max,
                  f.count);
    return text;
}

// Errors of mapped host times, skipping samples whose true time (seconds since
// the stream's start) falls in any of the excluded ranges.
struct Range {
    double from_s;
    double to_s;
};

Figures errors(const Scenario& s, const std::vector<Delivery>& in, const std::vector<int64_t>& mapped_ns,
               const std::vector<Range>& excluded) {
    std::vector<double> out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const double t = static_cast<double>(in[i].true_ns - sim::kHostOrigin_ns) / 1e9;
        const bool skip =
            std::any_of(excluded.begin(), excluded.end(), [t](const Range& r) { return t >= r.from_s && t < r.to_s; });
        if (!skip) {
            out.push_back(std::abs(static_cast<double>(mapped_ns[i] - in[i].true_ns) / 1e6 - s.min_delay_ms));
        }
    }
    return figures(std::move(out));
}

// An estimator maps a whole stream, sample by sample in arrival order.
using Estimator = std::function<std::vector<int64_t>(const std::vector<Delivery>&)>;

std::vector<int64_t> online(const std::vector<Delivery>& in) {
    ClockMap map;
    std::vector<int64_t> out;
    out.reserve(in.size());
    for (const Delivery& d : in) {
        out.push_back(map.push(d.device_ms, d.host_ns).host_ns);
    }
    return out;
}

std::vector<int64_t> two_pass(const std::vector<Delivery>& in) {
    ClockMap map;
    std::vector<Mapped> first;
    first.reserve(in.size());
    for (const Delivery& d : in) {
        first.push_back(map.push(d.device_ms, d.host_ns));
    }
    std::vector<int64_t> out;
    out.reserve(in.size());
    for (const Mapped& m : first) {
        const auto host_ns = map.remap(m.segment, m.device_ms);
        out.push_back(host_ns ? *host_ns : kNoHostTime);
    }
    return out;
}

// The estimators the clock map replaces: each trusts delivery times as if
// they had no jitter, or ignores the rate.
std::vector<int64_t> first_offset(const std::vector<Delivery>& in) {
    std::vector<int64_t> out;
    const int64_t offset = in.front().host_ns - int64_t{in.front().device_ms} * 1'000'000;
    for (const Delivery& d : in) {
        out.push_back(int64_t{d.device_ms} * 1'000'000 + offset);
    }
    return out;
}

std::vector<int64_t> mean_offset(const std::vector<Delivery>& in) {
    std::vector<int64_t> out;
    double sum = 0;
    double n = 0;
    for (const Delivery& d : in) {
        const int64_t device_ns = int64_t{d.device_ms} * 1'000'000;
        sum += static_cast<double>(d.host_ns - device_ns);
        n += 1;
        out.push_back(device_ns + std::llround(sum / n));
    }
    return out;
}

TEST(ClockMapGoal, OneHourOfBothFeet) {
    struct Foot {
        const char* name;
        Scenario scenario;
    };
    Foot feet[] = {
        {"left", {.seconds = 3600, .skew_ppm = 180, .device_start_ms = 12'345'678, .seed = 11}},
        {"right", {.seconds = 3600, .skew_ppm = -170, .device_start_ms = 987'654, .seed = 12}},
    };
    struct Method {
        const char* name;
        Estimator estimate;
        bool meets_goal;
    };
    const Method methods[] = {
        {"online", online, true},
        {"two-pass", two_pass, true},
        {"first offset", first_offset, false},
        {"mean offset", mean_offset, false},
    };
    for (const Foot& foot : feet) {
        const std::vector<Delivery> stream = sim::simulate(foot.scenario);
        for (const Method& method : methods) {
            const Figures f = errors(foot.scenario, stream, method.estimate(stream), {{0, kSettle_s}});
            std::printf("%-5s %-12s %s\n", foot.name, method.name, describe(f).c_str());
            EXPECT_EQ(f.meets_goal(), method.meets_goal) << foot.name << ", " << method.name << ": " << describe(f);
        }
        ClockMap map;
        for (const Delivery& d : stream) {
            map.push(d.device_ms, d.host_ns);
        }
        EXPECT_NEAR(map.skew_ppm(), foot.scenario.skew_ppm, 2.0) << foot.name;
        EXPECT_EQ(map.segments(), 1) << foot.name;
    }
}

// Disturbances of the link and the device; after each the goal holds again
// (outside the stated settling ranges).
TEST(ClockMapGoal, Disturbances) {
    struct Case {
        const char* name;
        Scenario scenario;
        std::vector<Range> settling;
        int segments;
    };
    const Case cases[] = {
        {"wrap at 2^32",
         {.seconds = 60, .skew_ppm = 150, .device_start_ms = (uint64_t{1} << 32) - 5'000, .seed = 21},
         {},
         1},
        // Restarted after 2 s down; a few seconds to find the envelope again.
        {"reboot",
         {.seconds = 180, .skew_ppm = -190, .device_start_ms = 50'000'000, .reboot_at_s = 90, .seed = 22},
         {{90, 97}},
         2},
        // A burst held across the outage arrives 30 s late: no reboot either.
        {"link down 30 s",
         {.seconds = 180, .skew_ppm = 200, .device_start_ms = 3'000'000, .gap_from_s = 60, .gap_to_s = 90, .seed = 23},
         {},
         1},
        {"bursts only at the start",
         {.seconds = 90, .skew_ppm = -200, .device_start_ms = 0, .bursts_until_s = 2, .seed = 24},
         {},
         1},
        {"bursts four times as often",
         {.seconds = 300, .skew_ppm = 170, .device_start_ms = 123, .burst_probability = 0.2, .seed = 25},
         {},
         1},
    };
    for (const Case& c : cases) {
        const std::vector<Delivery> stream = sim::simulate(c.scenario);
        ClockMap map;
        std::vector<int64_t> mapped;
        int64_t last_device_ms = -1;
        int last_segment = 0;
        for (size_t i = 0; i < stream.size(); ++i) {
            const Mapped m = map.push(stream[i].device_ms, stream[i].host_ns);
            // Device time only moves forward within a segment, across the wrap too.
            if (m.segment == last_segment) {
                EXPECT_GT(m.device_ms, last_device_ms) << c.name << " at " << i;
            }
            EXPECT_EQ(m.device_ms & 0xffff'ffff, stream[i].device_ms) << c.name << " at " << i;
            last_device_ms = m.device_ms;
            last_segment = m.segment;
            mapped.push_back(m.host_ns);
        }
        EXPECT_EQ(map.segments(), c.segments) << c.name;
        std::vector<Range> excluded = c.settling;
        excluded.push_back({0, kSettle_s});
        const Figures f = errors(c.scenario, stream, mapped, excluded);
        std::printf("%-26s %s\n", c.name, describe(f).c_str());
        EXPECT_TRUE(f.meets_goal()) << c.name << ": " << describe(f);
    }
}

// A clock whose error wanders (here from +150 to -150 ppm over the hour, as
// a device warming up would) is followed by the window; one line over the
// whole hour is not.
TEST(ClockMapGoal, WanderingSkew) {
    const Scenario s{
        .seconds = 3600, .skew_ppm = 150, .skew_drift_ppm_per_h = -300, .device_start_ms = 5'000, .seed = 27};
    const std::vector<Delivery> stream = sim::simulate(s);
    const Figures window = errors(s, stream, online(stream), {{0, kSettle_s}});
    const Figures whole = errors(s, stream, two_pass(stream), {{0, kSettle_s}});
    std::printf("wandering online   %s\nwandering two-pass %s\n", describe(window).c_str(), describe(whole).c_str());
    EXPECT_TRUE(window.meets_goal()) << describe(window);
    EXPECT_FALSE(whole.meets_goal()) << describe(whole);
}

// One seed can be lucky; the envelope's worst moments differ per stream. Over
// many streams the first tens of seconds after a start are where the skew is
// still uncertain (see the header's limits): judged from 30 s on.
TEST(ClockMapGoal, HoldsAcrossSeeds) {
    int failures = 0;
    Figures worst;
    for (uint64_t seed = 101; seed <= 120; ++seed) {
        const double sign = seed % 2 ? 1.0 : -1.0;
        const double skew = sign * (100.0 + 5.0 * static_cast<double>(seed - 100));
        const Scenario reboot{
            .seconds = 150, .skew_ppm = skew, .device_start_ms = 1000 * seed, .reboot_at_s = 80, .seed = seed};
        const Scenario gap{.seconds = 150,
                           .skew_ppm = -skew,
                           .device_start_ms = 7 * seed,
                           .gap_from_s = 60,
                           .gap_to_s = 90,
                           .seed = seed};
        for (const Scenario* s : {&reboot, &gap}) {
            const std::vector<Delivery> stream = sim::simulate(*s);
            const Figures f = errors(*s, stream, online(stream), {{0, 30}, {80, 87}});
            failures += f.meets_goal() ? 0 : 1;
            worst.p95 = std::max(worst.p95, f.p95);
            worst.max = std::max(worst.max, f.max);
        }
    }
    std::printf("worst over 40 streams: p95 %.3f ms, max %.3f ms\n", worst.p95, worst.max);
    EXPECT_EQ(failures, 0) << "worst p95 " << worst.p95 << " ms, worst max " << worst.max << " ms";
}

// After an outage the first bin may hold one sample, delivered late. It must
// not pull the slope across the whole outage. A clean link (every delay the
// minimum) so that any tilt shows.
TEST(ClockMapGoal, LoneLateSampleAfterAnOutage) {
    constexpr int64_t kDelay_ns = 5'000'000;
    ClockMap map;
    for (int64_t ms = 0; ms < 60'000; ms += 20) {
        map.push(static_cast<uint32_t>(ms), ms * 1'000'000 + kDelay_ns);
    }
    map.push(90'980, 90'980'000'000 + 60'000'000);  // alone in its bin, 55 ms late
    for (int64_t ms = 91'000; ms < 92'000; ms += 20) {
        const Mapped m = map.push(static_cast<uint32_t>(ms), ms * 1'000'000 + kDelay_ns);
        EXPECT_NEAR(static_cast<double>(m.host_ns - ms * 1'000'000 - kDelay_ns) / 1e6, 0.0, 0.5) << ms;
    }
    EXPECT_NEAR(map.skew_ppm(), 0.0, 1.0);
}

// Samples whose chunk had no receive time still land on the host clock.
TEST(ClockMapGoal, SamplesWithoutReceiveTimeFollowTheFit) {
    const Scenario s{.seconds = 60, .skew_ppm = 150, .device_start_ms = 40'000, .seed = 26};
    const std::vector<Delivery> stream = sim::simulate(s);
    ClockMap map;
    std::vector<double> unobserved;
    for (size_t i = 0; i < stream.size(); ++i) {
        const bool observed = i % 2 == 0;
        const Mapped m = map.push(stream[i].device_ms, observed ? stream[i].host_ns : kNoHostTime);
        const double t = static_cast<double>(stream[i].true_ns - sim::kHostOrigin_ns) / 1e9;
        if (!observed && t >= kSettle_s) {
            ASSERT_NE(m.host_ns, kNoHostTime) << i;
            unobserved.push_back(std::abs(static_cast<double>(m.host_ns - stream[i].true_ns) / 1e6 - s.min_delay_ms));
        }
    }
    const Figures f = figures(unobserved);
    // Half the observations make a rougher envelope; still milliseconds, not seconds.
    EXPECT_LT(f.max, 2 * kGoalMax_ms) << describe(f);
}

// How each step in device time, against the elapsed host time, is read.
TEST(ClockMapSegments, StepsInDeviceTime) {
    struct Push {
        uint32_t device_ms;
        int64_t host_ms;  // < 0: no receive time
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        int segment;        // of the last push
        int64_t device_ms;  // unwrapped, of the last push
    };
    const Case cases[] = {
        {"wrap", {{0xffff'fff0, 1000}, {0x10, 1032}}, 0, 0x1'0000'0010},
        {"replay 500 ms back", {{100'000, 1000}, {100'020, 1020}, {99'520, 1040}}, 0, 99'520},
        {"back 5 s", {{100'000, 1000}, {100'020, 1020}, {95'020, 1040}}, 1, 95'020},
        {"reboot to zero", {{100'000, 1000}, {0, 1020}}, 1, 0},
        {"ahead of the host by an hour", {{100'000, 1000}, {3'700'000, 1020}}, 1, 3'700'000},
        {"link down 30 s", {{100'000, 1000}, {130'000, 31'000}}, 0, 130'000},
        {"delivered 4 s late", {{100'000, 1000}, {100'020, 5'000}}, 0, 100'020},
        {"held 30 s, then live", {{100'000, 1000}, {100'020, 31'000}, {130'000, 31'010}}, 0, 130'000},
        {"no receive times, reboot", {{100'000, -1}, {100'020, -1}, {60, -1}}, 1, 60},
        {"no receive time after a reboot", {{100'000, 1000}, {100'020, 1020}, {60, -1}}, 1, 60},
    };
    for (const Case& c : cases) {
        ClockMap map;
        Mapped m;
        for (const Push& p : c.pushes) {
            m = map.push(p.device_ms, p.host_ms < 0 ? kNoHostTime : p.host_ms * 1'000'000);
        }
        EXPECT_EQ(m.segment, c.segment) << c.name;
        EXPECT_EQ(map.segments(), c.segment + 1) << c.name;
        EXPECT_EQ(m.device_ms, c.device_ms) << c.name;
        // A segment without any receive time has nothing to map onto.
        if (c.pushes.back().host_ms < 0) {
            EXPECT_EQ(m.host_ns, kNoHostTime) << c.name;
        }
    }
}

TEST(ClockMap, FirstObservationMapsOntoItsOwnReceiveTime) {
    ClockMap map;
    EXPECT_EQ(map.push(5'000, kNoHostTime).host_ns, kNoHostTime);
    EXPECT_EQ(map.push(5'020, 9'000'000'000).host_ns, 9'000'000'000);
    // A later, earlier-delivered sample lowers the envelope; the first one was late.
    EXPECT_EQ(map.push(5'040, 9'010'000'000).host_ns, 9'010'000'000);
    EXPECT_EQ(map.push(5'060, 9'070'000'000).host_ns, 9'030'000'000);
}

TEST(ClockMap, ResetForgetsEverything) {
    ClockMap map;
    for (const Delivery& d : sim::simulate({.seconds = 30, .skew_ppm = 200, .seed = 41})) {
        map.push(d.device_ms, d.host_ns);
    }
    map.push(0, sim::kHostOrigin_ns + 31'000'000'000);  // reboot
    ASSERT_EQ(map.segments(), 2);
    ASSERT_NE(map.skew_ppm(), 0.0);

    map.reset();
    EXPECT_EQ(map.segments(), 0);
    EXPECT_EQ(map.skew_ppm(), 0.0);
    EXPECT_FALSE(map.remap(0, 0));
    const Mapped m = map.push(123, 456'000'000);
    EXPECT_EQ(m.segment, 0);
    EXPECT_EQ(m.device_ms, 123);
    EXPECT_EQ(m.host_ns, 456'000'000);
}

TEST(ClockMap, RemapNeedsAKnownSegmentWithReceiveTimes) {
    ClockMap map;
    const auto fails_with = [&](int segment, int64_t device_ms, RemapError error) {
        const auto host_ns = map.remap(segment, device_ms);
        return !host_ns && host_ns.error() == error;
    };
    EXPECT_TRUE(fails_with(0, 0, RemapError::UnknownSegment));
    map.push(1'000, kNoHostTime);
    EXPECT_TRUE(fails_with(0, 1'000, RemapError::NoObservations));
    map.push(1'020, 2'000'000'000);
    const auto host_ns = map.remap(0, 1'020);
    ASSERT_TRUE(host_ns);
    EXPECT_EQ(*host_ns, 2'000'000'000);
    EXPECT_TRUE(fails_with(1, 1'020, RemapError::UnknownSegment));
    EXPECT_TRUE(fails_with(-1, 1'020, RemapError::UnknownSegment));
}

// A reboot keeps the crystal's rate: the new segment starts with the skew
// the old one ended with instead of none.
TEST(ClockMap, RebootKeepsTheSkew) {
    const Scenario s{.seconds = 120, .skew_ppm = 190, .reboot_at_s = 100, .reboot_down_s = 1, .seed = 51};
    ClockMap map;
    double before = 0;
    int segment = 0;
    for (const Delivery& d : sim::simulate(s)) {
        const Mapped m = map.push(d.device_ms, d.host_ns);
        if (m.segment == 0) {
            before = map.skew_ppm();
        } else if (segment == 0) {
            segment = m.segment;
            EXPECT_EQ(map.skew_ppm(), before);
        }
    }
    EXPECT_EQ(segment, 1);
    EXPECT_NEAR(before, 190, 5);
}

}  // namespace
}  // namespace zvis::timebase
