// Sensor messages as columns: one foot's byte stream -> a batch of samples in
// struct-of-arrays form, ready to be handed to array libraries without a
// per-sample step. Built on the counting message stage, so the checksum
// policy, the legacy pressure fallback and the sequence statistics are those
// of the JSON path; no JSON is made here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pressure.h"
#include "protocol/frame.h"
#include "protocol/message_stage.h"
#include "protocol/messages.h"
#include "timebase.h"

namespace zvis::proto {

inline constexpr size_t kPressureColumns = pressure::kPressureChannels;
inline constexpr size_t kShearColumns = pressure::kShearChannels;
inline constexpr size_t kImuAxes = 3;

// The samples of one foot, one entry per sample in every column (width
// entries for the matrix columns, row after row). A value: copy, move and
// compare freely.
//
// Absent is never 0: a list field carries a count of the values the message
// had (0 when it had none; values past the count are 0 and mean nothing),
// the IMU and battery fields a presence flag, and a physical IMU value that
// is absent or not finite is NaN.
struct SampleColumns {
    // 8-byte columns
    std::vector<int64_t> device_time_ms;  // as the insole sent it
    std::vector<int64_t> host_time_ns;    // of the chunk that completed the frame; -1: none given
    std::vector<double> time_s;           // on the host axis (see SampleDecoder)
    std::vector<double> acc;              // milli-g, x y z
    std::vector<double> gyro;             // degrees per second, x y z
    // 4-byte columns
    std::vector<uint32_t> seq;
    std::vector<int32_t> gap;  // samples missing before this one; -1: a jump of unknown size
    std::vector<int32_t> device_id;
    std::vector<int32_t> pressure;  // calibrated, or raw where the insole sent raw only
    std::vector<int32_t> raw_pressure;
    std::vector<int32_t> shear_x;
    std::vector<int32_t> shear_y;
    std::vector<int32_t> raw_shear_x;
    std::vector<int32_t> raw_shear_y;
    std::vector<uint32_t> battery_pct;
    std::vector<uint32_t> battery_voltage_mv;
    std::vector<int32_t> battery_status;
    // 1-byte columns
    std::vector<uint8_t> pressure_count;
    std::vector<uint8_t> raw_pressure_count;
    std::vector<uint8_t> shear_x_count;
    std::vector<uint8_t> shear_y_count;
    std::vector<uint8_t> raw_shear_x_count;
    std::vector<uint8_t> raw_shear_y_count;
    std::vector<uint8_t> has_imu;
    std::vector<uint8_t> has_battery;

    size_t size() const { return seq.size(); }

    // Calls f(name, width, dtype, column) for every column, in the order
    // above: widest items first, so columns laid back to back from an
    // 8-aligned start are all aligned. dtype is the array-interface type
    // string of one item. The one list of the columns.
    template <class Self, class F>
    static void visit(Self& self, F&& f) {
        f("device_time_ms", 1, "<i8", self.device_time_ms);
        f("host_time_ns", 1, "<i8", self.host_time_ns);
        f("time_s", 1, "<f8", self.time_s);
        f("acc", kImuAxes, "<f8", self.acc);
        f("gyro", kImuAxes, "<f8", self.gyro);
        f("seq", 1, "<u4", self.seq);
        f("gap", 1, "<i4", self.gap);
        f("device_id", 1, "<i4", self.device_id);
        f("pressure", kPressureColumns, "<i4", self.pressure);
        f("raw_pressure", kPressureColumns, "<i4", self.raw_pressure);
        f("shear_x", kShearColumns, "<i4", self.shear_x);
        f("shear_y", kShearColumns, "<i4", self.shear_y);
        f("raw_shear_x", kShearColumns, "<i4", self.raw_shear_x);
        f("raw_shear_y", kShearColumns, "<i4", self.raw_shear_y);
        f("battery_pct", 1, "<u4", self.battery_pct);
        f("battery_voltage_mv", 1, "<u4", self.battery_voltage_mv);
        f("battery_status", 1, "<i4", self.battery_status);
        f("pressure_count", 1, "|u1", self.pressure_count);
        f("raw_pressure_count", 1, "|u1", self.raw_pressure_count);
        f("shear_x_count", 1, "|u1", self.shear_x_count);
        f("shear_y_count", 1, "|u1", self.shear_y_count);
        f("raw_shear_x_count", 1, "|u1", self.raw_shear_x_count);
        f("raw_shear_y_count", 1, "|u1", self.raw_shear_y_count);
        f("has_imu", 1, "|b1", self.has_imu);
        f("has_battery", 1, "|b1", self.has_battery);
    }

    // Bytes of one sample over all columns.
    static size_t row_bytes();
    // Bytes of all columns laid back to back (the layout of write_to).
    size_t byte_size() const { return size() * row_bytes(); }
    // Copies the columns back to back into out (byte_size() bytes).
    void write_to(uint8_t* out) const { write_rows(out, size(), 0); }

    // A block laid out for `capacity` samples holds each column back to back
    // at capacity times the row bytes of the columns before it; the layout
    // of write_to is that of capacity == size(). Filling such a block piece
    // by piece and compacting it at the end moves every sample once.
    //
    // Copies the samples into rows at.. of a block laid out for capacity
    // samples (at + size() <= capacity).
    void write_rows(uint8_t* block, size_t capacity, size_t at) const;
    // Copies rows 0..n of a block laid out for from_capacity samples into a
    // block laid out for to_capacity samples (n <= both). The two may be the
    // same memory when to_capacity <= from_capacity (compaction).
    static void move_rows(const uint8_t* from, size_t from_capacity, uint8_t* to, size_t to_capacity, size_t n);

    // Empties every column, keeping the storage for the next batch.
    void clear();
    // Empties every column and releases the storage.
    void release();

    bool operator==(const SampleColumns&) const = default;
};

// Frame starts in bytes: an upper bound of the frames that begin there.
size_t count_frame_starts(std::span<const uint8_t> bytes);

// Counters of the sample step, beside the stage's parser statistics.
struct SampleStats {
    uint64_t duplicates = 0;       // repeated samples dropped
    uint64_t other_messages = 0;   // decoded messages without sensor data
    uint64_t truncated_lists = 0;  // lists longer than their columns (cut)
    uint64_t decode_failures = 0;  // frames whose payload did not decode (skipped)
    bool operator==(const SampleStats&) const = default;
};

// One foot's stream -> samples. One owner, not thread-safe.
//
// time_s: the device time of the sample mapped onto the host's monotonic
// clock by the foot's clock map (offset and drift fitted on the lower
// envelope of the receive times), in seconds since origin_ns, so that the
// samples of both feet share one axis; never earlier than the sample before.
// Before the map has an observation (no host time given yet), device seconds
// since the first sample.
//
// Per sample: gap is the number of sequence numbers skipped since the
// previous kept sample when that is 1..1000, -1 after any other jump
// (backwards, or further), 0 otherwise. A sample whose sequence number and
// device time equal those of a recently kept one (a reconnect resends the
// last ones) is dropped and counted. A payload that does not decode is
// counted and skipped: the stream goes on.
class SampleDecoder {
public:
    explicit SampleDecoder(StageOptions options = {}, int64_t origin_ns = 0);

    // Appends to out every sample the chunk completes. host_time_ns: the
    // host's monotonic receive time of the chunk, if known.
    void push(std::span<const uint8_t> chunk, std::optional<int64_t> host_time_ns, SampleColumns& out);

    // After a reconnect: drops a partial frame; keeps the sequence,
    // duplicate and clock state and the counters.
    void reset_stream();

    const ParserStats& parser_stats() const { return stage_.stats(); }
    const SampleStats& stats() const { return stats_; }
    std::optional<uint32_t> last_seq() const { return stage_.last_seq(); }
    size_t buffered_len() const { return stage_.buffered_len(); }

    // At most how many samples pushing `bytes` next can yield: frames that
    // start in them or in the buffered bytes.
    size_t max_samples(std::span<const uint8_t> bytes) const {
        const size_t buffered = stage_.buffered_len();
        return count_frame_starts(bytes) + (buffered == 0 ? 0 : buffered / sizeof(kFrameMagic) + 1);
    }

private:
    void add(const SensorData& s, std::optional<int64_t> host_time_ns, SampleColumns& out);
    bool is_repeat(uint32_t seq, uint32_t device_ms) const;
    int32_t gap_before(uint32_t seq) const;
    double time_of(uint32_t device_ms, std::optional<int64_t> host_time_ns);

    // How many kept samples are remembered to recognise repeats.
    static constexpr size_t kRecent = 64;

    MessageStage stage_;
    int64_t origin_ns_;
    SampleStats stats_;
    std::optional<uint32_t> last_kept_seq_;
    std::array<std::pair<uint32_t, uint32_t>, kRecent> recent_{};  // (seq, device ms), a ring
    size_t recent_len_ = 0;
    size_t recent_next_ = 0;
    timebase::ClockMap clock_;
    // Unwrapped device time of the first sample, for times without a map.
    std::optional<int64_t> first_device_ms_;
    // The latest mapped host time handed out.
    int64_t last_host_ns_ = INT64_MIN;
};

}  // namespace zvis::proto
