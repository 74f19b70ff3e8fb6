// Maps one insole's device time (milliseconds, 32 bits) onto the host's
// monotonic clock, so that samples of both feet share one time axis.
//
// Method. Every sample that arrives with a host receive time is an
// observation (x = device ms, y = host ns - device ms). A notification can be
// late but never early, so the true clock relation is a line just below all
// observations: the lower envelope. Observations are reduced to the lowest of
// each bin of device time (Options::bin_ms). When a bin closes, the lower
// convex hull of the bins in a sliding window (Options::window_ms) gives the
// slope: the hull's chord between the bins a quarter and three quarters into
// the window, by count (one hull edge alone can be short and as steep as the
// envelope's noise allows; by count, so that an outage does not move the
// chord onto a lone bin after it). The line
// with that slope is then lowered onto the hull, and lowered further by each
// new low in the open bin. The slope is the rate difference of the two clocks
// (skew), the height the offset plus the link's minimum delivery delay.
// Jitter, bursts (several notifications stamped with the last one's receive
// time) and lost notifications only add points above the envelope.
//
// Device time is unwrapped across 2^32 by its forward difference to the
// previous sample. A step back of more than Options::reboot_back_ms, or a
// sample arriving earlier than the fit allows by more than
// Options::jump_slack_ms (device time jumped forward), is a reboot: a new
// segment with its own fit, which starts from the previous segment's skew
// and blends it in (Options::prior_weight_ms) while its own window is short.
// A smaller step back (a replayed or reordered sample) is mapped but not used
// as an observation.
//
// Limits. The link's minimum delivery delay cannot be observed from one side,
// so mapped times are late by that constant (the same for both feet on one
// host). The fit assumes the skew is constant within a window; a clock whose
// rate wanders faster than that shows as error. The skew is not fitted before
// the window spans Options::min_fit_span_ms (the previous segment's, or 0, is
// used), and the envelope needs observations near it: a start made only of
// bursts, or few samples with a receive time, delays convergence by seconds.
// Mapped times are not forced to be monotonic: a refit can move the line by a
// fraction of a millisecond. remap() fits one line over a whole segment, which
// is better for a constant skew and worse for a wandering one. A reboot whose
// device time restarts close to the old one (less than reboot_back_ms behind
// it, or ahead by no more than the time it was down) is not noticed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "result.h"

namespace zvis::timebase {

// Host time of a sample that has none (no observation yet in its segment).
inline constexpr int64_t kNoHostTime = -1;

struct Options {
    // Width of a device-time bin; each bin keeps only its lowest observation.
    int64_t bin_ms = 1000;
    // Device-time span of the bins the online fit uses: long enough to see the
    // skew over delivery jitter, short enough to follow a slowly wandering one.
    int64_t window_ms = 300'000;
    // Below this span the skew is not fitted (the previous segment's is used).
    int64_t min_fit_span_ms = 10'000;
    // After a reboot the previous segment's skew weighs as much as this span
    // of the new segment's own envelope.
    int64_t prior_weight_ms = 60'000;
    // A step back in device time larger than this starts a new segment.
    int64_t reboot_back_ms = 1'000;
    // A sample arriving this much earlier than the fit predicts (plus the
    // largest skew over the time since the last observation) means device
    // time jumped forward: a reboot. Late arrivals never count.
    int64_t jump_slack_ms = 1'000;
    // Largest skew believed; fits beyond it are clamped.
    double max_skew_ppm = 1'000;
};

// Why remap() has no time to give.
enum class RemapError {
    UnknownSegment,
    NoObservations,  // no sample of the segment came with a receive time
};

struct Mapped {
    int64_t host_ns = kNoHostTime;  // on the host's monotonic clock
    int64_t device_ms = 0;          // unwrapped across 2^32 within the segment
    int segment = 0;                // 0 for the first; +1 at each reboot
};

// One foot's clock map. One owner; not thread-safe.
class ClockMap {
public:
    explicit ClockMap(Options options = {});

    // Maps one sample, in arrival order. host_ns < 0 means the sample has no
    // receive time: it is mapped with the current fit but is no observation.
    Mapped push(uint32_t device_ms, int64_t host_ns);

    // Maps an unwrapped device time of a segment with one line fitted over the
    // whole segment so far (a second pass after the stream).
    [[nodiscard]] Result<int64_t, RemapError> remap(int segment, int64_t device_ms) const;

    // Forgets everything, as for a new device.
    void reset();

    // Segments seen so far (0 before the first push).
    int segments() const { return static_cast<int>(segments_.size()); }

    // Current estimate of the device clock's rate error against the host's, in
    // parts per million: positive when the device clock runs fast.
    double skew_ppm() const { return -slope_; }

    const Options& options() const { return options_; }

private:
    struct Point {
        double x;  // device ms since the segment's reference
        double y;  // host ns - device ns, relative to the reference
    };
    struct Segment {
        int64_t x_ref = 0;  // unwrapped device ms of the first observation
        int64_t y_ref = 0;  // its host ns - device ns
        bool has_ref = false;
        std::vector<Point> hull;  // lower hull of all closed bins
    };

    void start_segment(int64_t device_ms);
    void observe(int64_t device_ms, int64_t host_ns);
    void close_bin();
    int64_t map(const Segment& segment, int64_t device_ms, double offset, double slope) const;

    Options options_;
    std::vector<Segment> segments_;

    // Device time of the newest sample of the current segment.
    uint32_t last_raw_ = 0;
    int64_t last_ms_ = 0;
    // Device time of the newest observation: how far the fit extrapolates.
    int64_t obs_ms_ = 0;

    // The open bin: its index and lowest point.
    bool bin_open_ = false;
    int64_t bin_index_ = 0;
    Point bin_min_{};
    std::deque<Point> window_;  // closed bins, oldest first

    // Current line y = offset_ + slope_ * x of the current segment.
    bool has_fit_ = false;
    double offset_ = 0;
    double slope_ = 0;
    double prior_slope_ = 0;  // the previous segment's, until this one spans enough
    bool has_prior_ = false;  // a previous segment's skew exists

    std::vector<Point> scratch_;  // the window's hull, reused at each bin
};

}  // namespace zvis::timebase
