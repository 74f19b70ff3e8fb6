// One insole's samples as a host receives them over a simulated link: a
// device clock with a rate error, random delivery delay, notifications held
// back and delivered in bursts, lost notifications, the link going down and a
// device reboot. Deterministic for a seed. Shared by the clock-map tests and
// benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zvis::timebase::sim {

struct Scenario {
    double seconds = 60;              // true duration of the stream
    double skew_ppm = 0;              // device clock rate error, positive = fast
    double skew_drift_ppm_per_h = 0;  // the error changing (warming up, cooling down)
    uint64_t device_start_ms = 0;     // device time of the first sample (truncated to 32 bits when sent)
    double period_ms = 20;            // device-time sample period (50 Hz)
    double min_delay_ms = 5;          // delivery delay, uniform in [min, max]
    double max_delay_ms = 60;
    double burst_probability = 0.05;  // per delivered notification: a burst starts
    int max_burst = 8;                // notifications per burst, 2..max_burst
    double bursts_until_s = 0;        // before this true time every notification is in a burst
    double loss = 0.01;               // fraction of notifications lost
    double gap_from_s = -1;           // link down in [gap_from_s, gap_to_s): all lost
    double gap_to_s = -1;
    double reboot_at_s = -1;          // device restarts its clock at this true time
    uint64_t reboot_device_ms = 400;  // device time of the first sample after the reboot
    double reboot_down_s = 2;         // no samples while it restarts
    uint64_t seed = 1;
};

struct Delivery {
    uint32_t device_ms;  // as the device sends it
    int64_t host_ns;     // when the host received it
    int64_t true_ns;     // when the sample was taken, on the host clock
};

inline constexpr int64_t kHostOrigin_ns = 7'000'000'000'000;  // a host that has been up a while

inline std::vector<Delivery> simulate(const Scenario& s) {
    std::mt19937_64 rng(s.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> burst_size(2, std::max(2, s.max_burst));
    const double rate = 1.0 + s.skew_ppm * 1e-6;
    // True seconds since the clock's start at which it shows device_s: the
    // device clock is the integral of its rate.
    const auto true_of = [&](double device_s) {
        double t = device_s / rate;
        if (s.skew_drift_ppm_per_h != 0) {
            const double c = s.skew_drift_ppm_per_h / 3600.0;
            for (int i = 0; i < 3; ++i) {
                t = device_s - (s.skew_ppm * t + c * t * t / 2) * 1e-6;
            }
        }
        return t;
    };

    // Samples in device time; each one's true instant follows from the rate.
    struct Sample {
        uint64_t device_ms;
        double true_s;
    };
    std::vector<Sample> samples;
    samples.reserve(static_cast<size_t>(s.seconds * 1000 / s.period_ms) + 1);
    uint64_t base_ms = s.device_start_ms;
    double base_s = 0;
    bool rebooted = false;
    for (uint64_t k = 0;; ++k) {
        double t = base_s + true_of(static_cast<double>(k) * s.period_ms / 1000.0);
        if (!rebooted && s.reboot_at_s >= 0 && t >= s.reboot_at_s) {
            rebooted = true;
            base_ms = s.reboot_device_ms;
            base_s = s.reboot_at_s + s.reboot_down_s;
            k = 0;
            t = base_s;
        }
        if (t >= s.seconds) {
            break;
        }
        samples.push_back({base_ms + k * static_cast<uint64_t>(s.period_ms), t});
    }

    std::vector<Delivery> out;
    out.reserve(samples.size());
    int64_t last_host_ns = 0;
    int burst_left = 0;
    size_t burst_begin = 0;
    for (const Sample& sample : samples) {
        const bool down = sample.true_s >= s.gap_from_s && sample.true_s < s.gap_to_s;
        if (down || unit(rng) < s.loss) {
            continue;
        }
        const double delay_ms = s.min_delay_ms + (s.max_delay_ms - s.min_delay_ms) * unit(rng);
        const int64_t true_ns = kHostOrigin_ns + static_cast<int64_t>(sample.true_s * 1e9);
        // In order: a notification never overtakes the one before it.
        const int64_t host_ns = std::max(true_ns + static_cast<int64_t>(delay_ms * 1e6), last_host_ns);
        last_host_ns = host_ns;
        out.push_back({static_cast<uint32_t>(sample.device_ms), host_ns, true_ns});
        if (burst_left == 0 && (sample.true_s < s.bursts_until_s || unit(rng) < s.burst_probability)) {
            burst_left = burst_size(rng);
            burst_begin = out.size() - 1;
        }
        if (burst_left > 0 && --burst_left == 0) {
            // Held back, then delivered together: all carry the last one's time.
            for (size_t i = burst_begin; i < out.size(); ++i) {
                out[i].host_ns = host_ns;
            }
        }
    }
    return out;
}

}  // namespace zvis::timebase::sim
