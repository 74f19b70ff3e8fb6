#include "timebase.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zvis::timebase {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

// z of (b - a) x (c - a): <= 0 when b is not below the segment a-c, i.e. b is
// no lower hull vertex.
double cross(const auto& a, const auto& b, const auto& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

// Appends p (x increasing) to a lower convex hull.
template <class Hull, class P>
void hull_push(Hull& hull, const P& p) {
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), p) <= 0) {
        hull.pop_back();
    }
    hull.push_back(p);
}

// Slope of the envelope: the chord of the lower hull between from and to,
// which the caller places around the middle half of the data (one hull edge
// alone can be short, and then as steep as the envelope's noise allows).
// With too short a span the prior; clamped to the plausible range.
template <class P>
double hull_slope(const std::vector<P>& hull, double from, double to, double prior_slope, const Options& options) {
    if (hull.size() < 2 || hull.back().x - hull.front().x < static_cast<double>(options.min_fit_span_ms) ||
        !(to > from)) {
        return prior_slope;
    }
    // Height of the hull at x (x within the span).
    const auto height = [&](double x) {
        size_t i = 1;
        while (i + 1 < hull.size() && hull[i].x < x) {
            ++i;
        }
        const P& a = hull[i - 1];
        const P& c = hull[i];
        return a.y + (c.y - a.y) * (x - a.x) / (c.x - a.x);
    };
    const double b = (height(to) - height(from)) / (to - from);
    return std::clamp(b, -options.max_skew_ppm, options.max_skew_ppm);
}

// Offset of the line with slope b through the lowest of the points.
template <class P>
double lowest(const std::vector<P>& points, double b) {
    double offset = std::numeric_limits<double>::infinity();
    for (const P& p : points) {
        offset = std::min(offset, p.y - b * p.x);
    }
    return offset;
}

}  // namespace

ClockMap::ClockMap(Options options) : options_(options) {
    // Degenerate options would divide by zero or never close a bin.
    options_.bin_ms = std::max<int64_t>(options_.bin_ms, 1);
    options_.window_ms = std::max(options_.window_ms, options_.bin_ms);
    options_.max_skew_ppm = std::abs(options_.max_skew_ppm);
}

void ClockMap::reset() { *this = ClockMap(options_); }

void ClockMap::start_segment(int64_t device_ms) {
    if (has_fit_ && !segments_.empty()) {
        // The same crystal after a reboot: its rate is the best guess until
        // the new segment spans enough to fit its own.
        prior_slope_ = slope_;
        has_prior_ = true;
    }
    segments_.emplace_back();
    last_ms_ = device_ms;
    bin_open_ = false;
    window_.clear();
    has_fit_ = false;
    offset_ = 0;
    slope_ = prior_slope_;
}

Mapped ClockMap::push(uint32_t device_ms, int64_t host_ns) {
    bool replayed = false;
    int64_t unwrapped = device_ms;
    if (segments_.empty()) {
        start_segment(unwrapped);
    } else {
        // Modular difference: a wrap at 2^32 is a small step forward.
        const uint32_t forward = device_ms - last_raw_;
        const bool back = forward > (uint32_t{1} << 31);
        const int64_t step = back ? -static_cast<int64_t>(uint32_t(0) - forward) : int64_t{forward};
        unwrapped = last_ms_ + step;
        bool reboot = back && -step > options_.reboot_back_ms;
        // Nothing arrives before it was sent: a sample that the fit says came
        // much too early has a device time that jumped forward.
        if (!back && has_fit_ && host_ns >= 0 && segments_.back().has_ref) {
            const int64_t predicted = map(segments_.back(), unwrapped, offset_, slope_);
            const double early_ms = static_cast<double>(predicted - host_ns) / kNsPerMs;
            const double allowance = static_cast<double>(options_.jump_slack_ms) +
                                     static_cast<double>(unwrapped - obs_ms_) * 2 * options_.max_skew_ppm * 1e-6;
            reboot = early_ms > allowance;
        }
        if (reboot) {
            unwrapped = device_ms;
            start_segment(unwrapped);
        } else if (back) {
            replayed = true;
        }
    }
    if (!replayed) {
        last_raw_ = device_ms;
        last_ms_ = unwrapped;
        if (host_ns >= 0) {
            observe(unwrapped, host_ns);
        }
    }

    Mapped out;
    out.device_ms = unwrapped;
    out.segment = segments() - 1;
    const Segment& segment = segments_.back();
    if (segment.has_ref && has_fit_) {
        out.host_ns = map(segment, unwrapped, offset_, slope_);
    }
    return out;
}

void ClockMap::observe(int64_t device_ms, int64_t host_ns) {
    Segment& segment = segments_.back();
    const int64_t y = host_ns - device_ms * kNsPerMs;
    if (!segment.has_ref) {
        segment.x_ref = device_ms;
        segment.y_ref = y;
        segment.has_ref = true;
    }
    obs_ms_ = device_ms;

    const int64_t dx = device_ms - segment.x_ref;
    const Point p{static_cast<double>(dx), static_cast<double>(y - segment.y_ref)};
    // dx >= 0: replayed samples are no observations, so device time only grows.
    const int64_t index = dx / options_.bin_ms;
    if (bin_open_ && index != bin_index_) {
        close_bin();
    }
    if (!bin_open_) {
        bin_open_ = true;
        bin_index_ = index;
        bin_min_ = p;
    } else if (p.y < bin_min_.y) {
        bin_min_ = p;
    } else {
        return;
    }
    // A new low lowers the line at once; the slope waits for the bin to
    // close, so a bin's first (possibly late) sample cannot tilt it.
    offset_ = has_fit_ ? std::min(offset_, p.y - slope_ * p.x) : p.y - slope_ * p.x;
    has_fit_ = true;
}

void ClockMap::close_bin() {
    Segment& segment = segments_.back();
    window_.push_back(bin_min_);
    hull_push(segment.hull, bin_min_);
    bin_open_ = false;
    const double oldest = bin_min_.x - static_cast<double>(options_.window_ms);
    while (!window_.empty() && window_.front().x < oldest) {
        window_.pop_front();
    }
    scratch_.clear();
    for (const Point& p : window_) {
        hull_push(scratch_, p);
    }
    // The middle half by count of bins, not by time: after an outage the
    // first bin may hold a single late sample, and time quantiles would lean
    // on it across the whole outage.
    const size_t n = window_.size();
    slope_ = hull_slope(scratch_, window_[n / 4].x, window_[(3 * n) / 4].x, prior_slope_, options_);
    if (has_prior_) {
        // A fresh segment's own slope is noisy for a while; the previous
        // segment's (the same crystal) counts as that much data.
        const double span = scratch_.back().x - scratch_.front().x;
        const double weight = static_cast<double>(options_.prior_weight_ms);
        slope_ = (slope_ * span + prior_slope_ * weight) / (span + weight);
    }
    // Under every point of the window; the lowest for any slope is a vertex.
    offset_ = lowest(scratch_, slope_);
}

int64_t ClockMap::map(const Segment& segment, int64_t device_ms, double offset, double slope) const {
    const double dx = static_cast<double>(device_ms - segment.x_ref);
    return device_ms * kNsPerMs + segment.y_ref + std::llround(offset + slope * dx);
}

Result<int64_t, RemapError> ClockMap::remap(int segment, int64_t device_ms) const {
    if (segment < 0 || segment >= segments()) {
        return fail(RemapError::UnknownSegment);
    }
    const Segment& s = segments_[static_cast<size_t>(segment)];
    if (!s.has_ref) {
        return fail(RemapError::NoObservations);
    }
    std::vector<Point> hull = s.hull;
    if (segment == segments() - 1 && bin_open_) {
        hull_push(hull, bin_min_);
    }
    if (hull.empty()) {
        // The segment's one bin was still open when the next segment began.
        return fail(RemapError::NoObservations);
    }
    // One line under the whole segment: the skew is taken as constant. A
    // segment too short for its own skew gets the latest estimate of it.
    const double first = hull.front().x;
    const double span = hull.back().x - first;
    const double slope = hull_slope(hull, first + span / 4, first + span * 3 / 4, slope_, options_);
    const double offset = lowest(hull, slope);
    return map(s, device_ms, offset, slope);
}

}  // namespace zvis::timebase
