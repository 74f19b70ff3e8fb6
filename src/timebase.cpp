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

// The line under every point with the smallest summed distance to them: the
// hull edge over the mean x. With too short a span, or an implausible slope,
// the slope is fixed (prior or clamped) and the line lowered onto the points;
// the lowest point for any slope is a hull vertex, so the hull suffices.
template <class P>
void fit_line(const std::vector<P>& hull, double mean_x, double prior_slope, const Options& options,
              double& offset, double& slope) {
    const double span = hull.back().x - hull.front().x;
    double b = prior_slope;
    bool fixed = true;
    if (hull.size() >= 2 && span >= static_cast<double>(options.min_fit_span_ms)) {
        size_t i = 1;
        while (i + 1 < hull.size() && hull[i].x < mean_x) {
            ++i;
        }
        b = (hull[i].y - hull[i - 1].y) / (hull[i].x - hull[i - 1].x);
        fixed = std::abs(b) > options.max_skew_ppm;
        if (fixed) {
            b = std::copysign(options.max_skew_ppm, b);
        } else {
            offset = hull[i].y - b * hull[i].x;
        }
    }
    if (fixed) {
        double lowest = std::numeric_limits<double>::infinity();
        for (const auto& p : hull) {
            lowest = std::min(lowest, p.y - b * p.x);
        }
        offset = lowest;
    }
    slope = b;
}

}  // namespace

ClockMap::ClockMap(Options options) : options_(options) {
    // Degenerate options would divide by zero or never close a bin.
    options_.bin_ms = std::max<int64_t>(options_.bin_ms, 1);
    options_.window_ms = std::max(options_.window_ms, options_.bin_ms);
    options_.max_skew_ppm = std::abs(options_.max_skew_ppm);
}

void ClockMap::reset() {
    *this = ClockMap(options_);
}

void ClockMap::start_segment(int64_t device_ms) {
    if (has_fit_ && !segments_.empty()) {
        // The same crystal after a reboot: its rate is the best guess until
        // the new segment spans enough to fit its own.
        prior_slope_ = slope_;
    }
    segments_.emplace_back();
    last_ms_ = device_ms;
    has_obs_ = false;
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
        if (!back && has_obs_ && host_ns >= 0) {
            const double host_elapsed_ms = static_cast<double>(host_ns - obs_host_ns_) / kNsPerMs;
            const double device_elapsed_ms = static_cast<double>(unwrapped - obs_ms_);
            const double slack = static_cast<double>(options_.jump_slack_ms) +
                                 std::abs(host_elapsed_ms) * options_.max_skew_ppm * 1e-6;
            reboot = std::abs(device_elapsed_ms - host_elapsed_ms) > slack;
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
    has_obs_ = true;
    obs_ms_ = device_ms;
    obs_host_ns_ = host_ns;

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
        refit();
    } else if (p.y < bin_min_.y) {
        bin_min_ = p;
        refit();
    }
}

void ClockMap::close_bin() {
    Segment& segment = segments_.back();
    window_.push_back(bin_min_);
    hull_push(segment.hull, bin_min_);
    segment.sum_x += bin_min_.x;
    ++segment.bins;
    bin_open_ = false;
    const double oldest = bin_min_.x - static_cast<double>(options_.window_ms);
    while (!window_.empty() && window_.front().x < oldest) {
        window_.pop_front();
    }
}

void ClockMap::refit() {
    scratch_.clear();
    double sum_x = 0;
    for (const Point& p : window_) {
        hull_push(scratch_, p);
        sum_x += p.x;
    }
    // The open bin's lowest point so far belongs to the envelope too.
    hull_push(scratch_, bin_min_);
    sum_x += bin_min_.x;
    const double mean_x = sum_x / static_cast<double>(window_.size() + 1);
    fit_line(scratch_, mean_x, prior_slope_, options_, offset_, slope_);
    has_fit_ = true;
}

int64_t ClockMap::map(const Segment& segment, int64_t device_ms, double offset, double slope) const {
    const double dx = static_cast<double>(device_ms - segment.x_ref);
    return device_ms * kNsPerMs + segment.y_ref + std::llround(offset + slope * dx);
}

std::optional<int64_t> ClockMap::remap(int segment, int64_t device_ms) const {
    if (segment < 0 || segment >= segments()) {
        return std::nullopt;
    }
    const Segment& s = segments_[static_cast<size_t>(segment)];
    if (!s.has_ref) {
        return std::nullopt;
    }
    std::vector<Point> hull = s.hull;
    double sum_x = s.sum_x;
    int64_t bins = s.bins;
    if (segment == segments() - 1 && bin_open_) {
        hull_push(hull, bin_min_);
        sum_x += bin_min_.x;
        ++bins;
    }
    if (bins == 0) {
        return std::nullopt;
    }
    // A segment too short for its own skew gets the latest estimate of it.
    double offset = 0;
    double slope = 0;
    fit_line(hull, sum_x / static_cast<double>(bins), slope_, options_, offset, slope);
    return map(s, device_ms, offset, slope);
}

}  // namespace zvis::timebase
