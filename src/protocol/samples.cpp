#include "protocol/samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/frame.h"
#include "protocol/imu_units.h"

namespace zvis::proto {

namespace {

// Only a jump of up to this many numbers counts as missing samples, as for
// the stage's lost-packet count; anything else is a restart or a rewind.
constexpr uint32_t kMaxCountedGap = 1000;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Appends a list as `width` values (zeros past its end) and returns how many
// it had, capped at width; counts a longer list as truncated.
template <size_t Width>
uint8_t append_list(const std::vector<int32_t>& src, std::vector<int32_t>& column, uint64_t& truncated) {
    static_assert(Width <= 255, "counts are single bytes");
    const size_t n = std::min(src.size(), Width);
    if (src.size() > Width) ++truncated;
    // Copied, then zeros past its end: a full list, the usual case, is
    // written once rather than zero-filled first.
    column.insert(column.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
    column.resize(column.size() + (Width - n));
    return static_cast<uint8_t>(n);
}

template <size_t Width>
void append_zeros(std::vector<int32_t>& column) {
    column.resize(column.size() + Width);
}

void append_finite_or_nan(const std::array<double, kImuAxes>& values, std::vector<double>& column) {
    for (double v : values) column.push_back(std::isfinite(v) ? v : kNaN);
}

}  // namespace

// ---- SampleColumns ----------------------------------------------------------

size_t count_frame_starts(std::span<const uint8_t> bytes) {
    size_t count = 0;
    const uint8_t* p = bytes.data();
    const uint8_t* const end = p + bytes.size();
    while (end - p >= 4) {
        const void* hit = std::memchr(p, kFrameMagic[0], static_cast<size_t>(end - p) - 3);
        if (hit == nullptr) break;
        p = static_cast<const uint8_t*>(hit);
        if (std::memcmp(p, kFrameMagic, 4) == 0) ++count;
        ++p;
    }
    return count;
}

size_t SampleColumns::row_bytes() {
    static const size_t bytes = [] {
        size_t total = 0;
        const SampleColumns none;
        visit(none, [&](std::string_view, size_t width, std::string_view, const auto& column) {
            total += width * sizeof(column[0]);
        });
        return total;
    }();
    return bytes;
}

void SampleColumns::write_rows(uint8_t* block, size_t capacity, size_t at) const {
    size_t before = 0;  // row bytes of the columns before this one
    visit(*this, [&](std::string_view, size_t width, std::string_view, const auto& column) {
        const size_t item_row = width * sizeof(column[0]);
        if (!column.empty()) std::memcpy(block + capacity * before + at * item_row, column.data(), size() * item_row);
        before += item_row;
    });
}

void SampleColumns::move_rows(const uint8_t* from, size_t from_capacity, uint8_t* to, size_t to_capacity, size_t n) {
    size_t before = 0;
    // Front to back: when compacting in place, a column's new place ends
    // before the old place of the next one.
    const SampleColumns none;
    visit(none, [&](std::string_view, size_t width, std::string_view, const auto& column) {
        const size_t item_row = width * sizeof(column[0]);
        uint8_t* const dst = to + to_capacity * before;
        const uint8_t* const src = from + from_capacity * before;
        // A block that filled to its capacity is compacted already.
        if (n != 0 && dst != src) std::memmove(dst, src, n * item_row);
        before += item_row;
    });
}

void SampleColumns::clear() {
    visit(*this, [](std::string_view, size_t, std::string_view, auto& column) { column.clear(); });
}

void SampleColumns::release() {
    visit(*this, [](std::string_view, size_t, std::string_view, auto& column) {
        std::remove_reference_t<decltype(column)>().swap(column);
    });
}

// ---- SampleDecoder ----------------------------------------------------------

SampleDecoder::SampleDecoder(StageOptions options, int64_t origin_ns) : stage_(options), origin_ns_(origin_ns) {}

void SampleDecoder::push(std::span<const uint8_t> chunk, std::optional<int64_t> host_time_ns, SampleColumns& out) {
    // Two pointers of captures fit in the step's own storage, so making it
    // allocates nothing (this runs for every notification).
    struct Target {
        std::optional<int64_t> host_time_ns;
        SampleColumns& out;
    } target{host_time_ns, out};
    auto step = [this, &target](InsoleResp& msg) -> Result<void> {
        if (msg.sensor_data)
            add(*msg.sensor_data, target.host_time_ns, target.out);
        else
            ++stats_.other_messages;
        return {};
    };
    // A payload that fails to decode stops the stage at that frame; the
    // frames after it are queued and go through on the next call, which an
    // empty chunk triggers. The stage has counted the failure.
    Result<void> done = stage_.process(chunk, step);
    while (!done) {
        ++stats_.decode_failures;
        done = stage_.process({}, step);
    }
}

void SampleDecoder::reset_stream() { stage_.drop_buffered(); }

bool SampleDecoder::is_repeat(uint32_t seq, uint32_t device_ms) const {
    for (size_t i = 0; i < recent_len_; ++i) {
        if (recent_[i].first == seq && recent_[i].second == device_ms) return true;
    }
    return false;
}

int32_t SampleDecoder::gap_before(uint32_t seq) const {
    if (!last_kept_seq_) return 0;
    const uint32_t diff = seq - *last_kept_seq_;  // modulo 2^32
    if (diff == 1) return 0;
    if (diff >= 2 && diff <= kMaxCountedGap) return static_cast<int32_t>(diff - 1);
    return -1;
}

double SampleDecoder::time_of(uint32_t device_ms, std::optional<int64_t> host_time_ns) {
    const timebase::Mapped m = clock_.push(device_ms, host_time_ns.value_or(timebase::kNoHostTime));
    if (!first_device_ms_) first_device_ms_ = m.device_ms;
    if (m.host_ns == timebase::kNoHostTime) return static_cast<double>(m.device_ms - *first_device_ms_) * 1e-3;
    // Samples arrive in the order they were taken, but a refit can move the
    // map's line back by a fraction of a millisecond: hold the host axis
    // steady, so that consumers can merge both feet by time_s as it streams.
    last_host_ns_ = std::max(m.host_ns, last_host_ns_);
    return static_cast<double>(last_host_ns_ - origin_ns_) * 1e-9;
}

void SampleDecoder::add(const SensorData& s, std::optional<int64_t> host_time_ns, SampleColumns& out) {
    // The common case, the next number, is never a repeat: skip the search.
    const bool next = last_kept_seq_ && s.seq_num == *last_kept_seq_ + 1;
    if (!next && is_repeat(s.seq_num, s.timestamp_ms)) {
        ++stats_.duplicates;
        return;
    }
    out.gap.push_back(gap_before(s.seq_num));
    last_kept_seq_ = s.seq_num;
    recent_[recent_next_] = {s.seq_num, s.timestamp_ms};
    recent_next_ = (recent_next_ + 1) % kRecent;
    recent_len_ = std::min(recent_len_ + 1, kRecent);

    out.seq.push_back(s.seq_num);
    out.device_time_ms.push_back(s.timestamp_ms);
    out.host_time_ns.push_back(host_time_ns.value_or(-1));
    out.time_s.push_back(time_of(s.timestamp_ms, host_time_ns));
    out.device_id.push_back(s.device_id);

    uint64_t& cut = stats_.truncated_lists;
    if (s.pressure_data) {
        out.pressure_count.push_back(append_list<kPressureColumns>(s.pressure_data->pressure, out.pressure, cut));
        out.raw_pressure_count.push_back(
            append_list<kPressureColumns>(s.pressure_data->raw_pressure, out.raw_pressure, cut));
    } else {
        append_zeros<kPressureColumns>(out.pressure);
        append_zeros<kPressureColumns>(out.raw_pressure);
        out.pressure_count.push_back(0);
        out.raw_pressure_count.push_back(0);
    }

    if (s.shear_data) {
        const ShearData& sh = *s.shear_data;
        out.shear_x_count.push_back(append_list<kShearColumns>(sh.shear_force_x, out.shear_x, cut));
        out.shear_y_count.push_back(append_list<kShearColumns>(sh.shear_force_y, out.shear_y, cut));
        out.raw_shear_x_count.push_back(append_list<kShearColumns>(sh.raw_shear_x, out.raw_shear_x, cut));
        out.raw_shear_y_count.push_back(append_list<kShearColumns>(sh.raw_shear_y, out.raw_shear_y, cut));
    } else {
        for (auto* column : {&out.shear_x, &out.shear_y, &out.raw_shear_x, &out.raw_shear_y}) {
            append_zeros<kShearColumns>(*column);
        }
        for (auto* count : {&out.shear_x_count, &out.shear_y_count, &out.raw_shear_x_count, &out.raw_shear_y_count}) {
            count->push_back(0);
        }
    }

    if (s.imu_data) {
        append_finite_or_nan(imu::acc_mg(*s.imu_data), out.acc);
        append_finite_or_nan(imu::gyro_dps(*s.imu_data), out.gyro);
        out.has_imu.push_back(1);
    } else {
        out.acc.insert(out.acc.end(), kImuAxes, kNaN);
        out.gyro.insert(out.gyro.end(), kImuAxes, kNaN);
        out.has_imu.push_back(0);
    }

    if (s.battery_data) {
        out.battery_pct.push_back(s.battery_data->battery_pct);
        out.battery_voltage_mv.push_back(s.battery_data->voltage_mv);
        out.battery_status.push_back(s.battery_data->status);
        out.has_battery.push_back(1);
    } else {
        out.battery_pct.push_back(0);
        out.battery_voltage_mv.push_back(0);
        out.battery_status.push_back(0);
        out.has_battery.push_back(0);
    }
}

}  // namespace zvis::proto
