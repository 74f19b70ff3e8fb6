/*
 * Tests SampleDecoder, which turns a framed byte stream into SampleColumns with one row per sensor
 * sample, and tests the columns' flat byte block. Each test builds InsoleResp messages, encodes
 * and frames them, joins them into a stream and pushes it whole or in chunks. The resulting rows
 * are compared against MessageStage's own messages, against hand-written gap and duplicate
 * expectations, or against another decode byte for byte. Decoder state spans pushes: a frame cut
 * between chunks completes on a later push, and the sequence history survives reset_stream, which
 * drops only the partial frame.
 */
#include "protocol/samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "protocol/frame.h"
#include "protocol/imu_units.h"

namespace zvis::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// A failed encode is recorded as a test failure, but whatever out holds is still returned, so the
// calling test goes on.
Bytes framed(const InsoleResp& m) {
    Bytes out;
    EXPECT_TRUE(encode_frame(encode(m), FrameHeader{}, out));
    return out;
}

// The smallest sensor message: a left-side sample with only the sequence number and device time
// set, and every optional part absent.
InsoleResp sample(uint32_t seq, uint32_t ms) {
    InsoleResp m;
    SensorData& s = m.sensor_data.emplace();
    s.device_id = DEVICE_LEFT;
    s.seq_num = seq;
    s.timestamp_ms = ms;
    return m;
}

// Pushes the whole stream at once with no host time; HostTimeOfTheChunkThatCompletesTheFrame shows
// that such rows get -1 in host_time_ns.
SampleColumns decode_all(const Bytes& stream, StageOptions options = {}) {
    SampleDecoder d(options);
    SampleColumns out;
    d.push(stream, std::nullopt, out);
    return out;
}

// Random sensor messages with every optional part sometimes present, some
// lists short, empty or too long, and zeros where presence matters.
InsoleResp random_message(std::mt19937& rng, uint32_t seq, uint32_t ms) {
    // True in about percent out of 100 draws.
    auto coin = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    // One value in five is zero, so that a present zero can be told from an absent field; the
    // others are uniform in [-10000, 10000].
    auto value = [&]() -> int32_t { return coin(20) ? 0 : static_cast<int32_t>(rng() % 20001) - 10000; };
    auto list = [&](size_t max) {
        // The length is uniform in [0, max]. A max one above a column width therefore sometimes
        // yields lists the decoder must truncate.
        std::vector<int32_t> v(rng() % (max + 1));
        for (auto& x : v) x = value();
        return v;
    };
    InsoleResp m = sample(seq, ms);
    SensorData& s = *m.sensor_data;
    s.device_id = coin(50) ? DEVICE_LEFT : DEVICE_UNSPECIFIED;
    if (coin(80)) {
        PressureData& p = s.pressure_data.emplace();
        // One time in ten, a 60-entry bound allows pressure lists longer than kPressureColumns.
        if (coin(70)) p.pressure = list(coin(10) ? 60 : kPressureColumns);
        if (coin(30)) p.raw_pressure = list(kPressureColumns);
    }
    if (coin(50)) {
        ShearData& sh = s.shear_data.emplace();
        for (auto* l : {&sh.shear_force_x, &sh.shear_force_y, &sh.raw_shear_x, &sh.raw_shear_y}) {
            // kShearColumns + 1 lets each shear list come out one entry too long.
            if (coin(60)) *l = list(kShearColumns + 1);
        }
    }
    if (coin(70)) {
        ImuData& i = s.imu_data.emplace();
        for (auto* f : {&i.acc_x, &i.acc_y, &i.acc_z, &i.gyro_x, &i.gyro_y, &i.gyro_z, &i.raw_acc_x, &i.raw_acc_y,
                        &i.raw_acc_z}) {
            *f = value();
        }
        // Zero, NaN and infinite scales let imu::acc_mg and imu::gyro_dps yield non-finite values,
        // which expect_row requires to be stored as NaN.
        const float scales[] = {0.0f, 0.5f, 0.061f, NAN, INFINITY};
        i.acc_scale = scales[rng() % 5];
        i.gyro_scale = scales[rng() % 5];
    }
    if (coin(30)) {
        BatteryData& b = s.battery_data.emplace();
        b.battery_pct = static_cast<uint32_t>(rng() % 101);
        // A zero voltage in a present battery part checks that presence comes from has_battery,
        // not from a nonzero value.
        b.voltage_mv = coin(20) ? 0 : static_cast<uint32_t>(3000 + rng() % 1200);
        b.status = static_cast<int32_t>(rng() % 4);
    }
    return m;
}

// The column row r must hold exactly what message m carried.
void expect_row(const SampleColumns& c, size_t r, const SensorData& s) {
    SCOPED_TRACE("row " + std::to_string(r) + ", seq " + std::to_string(s.seq_num));
    EXPECT_EQ(c.seq[r], s.seq_num);
    EXPECT_EQ(c.device_time_ms[r], s.timestamp_ms);
    EXPECT_EQ(c.device_id[r], s.device_id);
    // The stored count must be the list length capped at width, and the row's width cells must
    // hold the list's first n values followed by zeros. For example, a 5-entry list at width 3
    // gives count 3 and its first three values. ASSERT_EQ only leaves the lambda, so later columns
    // are still checked.
    auto expect_list = [&](const std::vector<int32_t>& want, const std::vector<int32_t>& column,
                           const std::vector<uint8_t>& count, size_t width) {
        const size_t n = std::min(want.size(), width);
        ASSERT_EQ(count[r], n);
        for (size_t i = 0; i < width; ++i) EXPECT_EQ(column[r * width + i], i < n ? want[i] : 0) << "cell " << i;
    };
    const PressureData none_p;
    // An absent pressure part is compared as empty lists, so both pressure columns must show count
    // 0 and all-zero cells.
    const PressureData& p = s.pressure_data ? *s.pressure_data : none_p;
    // The legacy fallback: raw values stand in for absent calibrated ones.
    expect_list(p.pressure.empty() ? p.raw_pressure : p.pressure, c.pressure, c.pressure_count, kPressureColumns);
    expect_list(p.raw_pressure, c.raw_pressure, c.raw_pressure_count, kPressureColumns);
    const ShearData none_s;
    const ShearData& sh = s.shear_data ? *s.shear_data : none_s;
    expect_list(sh.shear_force_x, c.shear_x, c.shear_x_count, kShearColumns);
    expect_list(sh.shear_force_y, c.shear_y, c.shear_y_count, kShearColumns);
    expect_list(sh.raw_shear_x, c.raw_shear_x, c.raw_shear_x_count, kShearColumns);
    expect_list(sh.raw_shear_y, c.raw_shear_y, c.raw_shear_y_count, kShearColumns);

    // Each row holds three acc and three gyro values at r * 3 + a. An absent IMU part must leave
    // NaN on every axis.
    EXPECT_EQ(c.has_imu[r], s.imu_data.has_value());
    for (size_t a = 0; a < kImuAxes; ++a) {
        if (!s.imu_data) {
            EXPECT_TRUE(std::isnan(c.acc[r * 3 + a]));
            EXPECT_TRUE(std::isnan(c.gyro[r * 3 + a]));
            continue;
        }
        // Expected values come from the same imu conversions, and EXPECT_EQ requires exact
        // equality with no tolerance.
        const double acc = imu::acc_mg(*s.imu_data)[a], gyro = imu::gyro_dps(*s.imu_data)[a];
        if (std::isfinite(acc))
            EXPECT_EQ(c.acc[r * 3 + a], acc);
        else
            EXPECT_TRUE(std::isnan(c.acc[r * 3 + a]));
        if (std::isfinite(gyro))
            EXPECT_EQ(c.gyro[r * 3 + a], gyro);
        else
            EXPECT_TRUE(std::isnan(c.gyro[r * 3 + a]));
    }
    EXPECT_EQ(c.has_battery[r], s.battery_data.has_value());
    // An absent battery part is compared against a default BatteryData, so its cells must hold the
    // default values.
    const BatteryData b = s.battery_data.value_or(BatteryData{});
    EXPECT_EQ(c.battery_pct[r], b.battery_pct);
    EXPECT_EQ(c.battery_voltage_mv[r], b.voltage_mv);
    EXPECT_EQ(c.battery_status[r], b.status);
}

// Every column has one entry (or `width` entries) per sample.
void expect_consistent(const SampleColumns& c) {
    // For each column that visit reports, the element count must be the row count times the
    // column's width. The third argument is not used here.
    SampleColumns::visit(c, [&](std::string_view name, size_t width, std::string_view, const auto& column) {
        EXPECT_EQ(column.size(), c.size() * width) << name;
    });
}

// Builds a 600-item random stream of garbage, non-sample messages, sequence gaps and corrupted
// frames, and checks it once with lenient and once with strict checksums.
TEST(SampleDecoder, AgreesWithTheMessageStageOverARandomisedStream) {
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict checksums" : "lenient checksums");
        std::mt19937 rng(strict ? 7 : 11);
        Bytes stream;
        uint32_t seq = 100, ms = 5000;
        for (int i = 0; i < 600; ++i) {
            // Kinds 0 to 3 each come about once in twenty draws; every other kind is a plain
            // sample.
            const int kind = static_cast<int>(rng() % 20);
            if (kind == 0) {  // garbage without a frame start in it
                for (int k = rng() % 9; k > 0; --k) stream.push_back(static_cast<uint8_t>(0x30 + rng() % 20));
                continue;
            }
            if (kind == 1) {  // a message that is not a sample
                InsoleResp m;
                m.device_event = DeviceEvent{ms, EVENT_WEAR_ON};
                const Bytes f = framed(m);
                stream.insert(stream.end(), f.begin(), f.end());
                continue;
            }
            // Kind 2 advances the sequence by 1 to 5, so up to four numbers go missing. Sequence
            // numbers only ever rise in this stream, so no duplicates arise.
            seq += kind == 2 ? 1 + rng() % 5 : 1;  // sometimes samples are missing
            ms += 20;
            Bytes f = framed(random_message(rng, seq, ms));
            // The frame's last byte is altered. Whether the sample still arrives depends on the
            // strict option, which both sides share.
            if (kind == 3) f.back() ^= 0x5A;  // checksum mismatch
            stream.insert(stream.end(), f.begin(), f.end());
        }

        // The reference: the stage's own messages, with the same options,
        // in notification-sized chunks.
        MessageStage stage(StageOptions{strict, true});
        // Only messages carrying sensor data become reference rows; the device events are left
        // out.
        std::vector<SensorData> expected;
        // Fixed 244-byte chunks, the last one shorter, give the reference a chunking different
        // from the decoder's.
        for (size_t at = 0; at < stream.size(); at += 244) {
            const auto chunk = std::span(stream).subspan(at, std::min<size_t>(244, stream.size() - at));
            ASSERT_TRUE(stage.process(chunk, [&](InsoleResp& m) -> zvis::Result<void> {
                if (m.sensor_data) expected.push_back(*m.sensor_data);
                return {};
            }));
        }

        // Chunks of random sizes, as notifications come.
        SampleDecoder d(StageOptions{strict, true});
        SampleColumns c;
        for (size_t at = 0; at < stream.size();) {
            // Random chunk sizes of 1 to 300 bytes, capped at what remains, so frames are cut at
            // other places than in the reference.
            const size_t n = std::min<size_t>(1 + rng() % 300, stream.size() - at);
            d.push(std::span(stream).subspan(at, n), std::nullopt, c);
            at += n;
        }
        expect_consistent(c);
        ASSERT_EQ(c.size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r) expect_row(c, r, expected[r]);
        // Equal parser statistics show that both saw the same frames, drops and checksum results,
        // whatever the chunk boundaries.
        EXPECT_EQ(d.parser_stats(), stage.stats());
        // Both counters must be nonzero, so the run must actually have reached the truncation path
        // and the non-sample path.
        EXPECT_GT(d.stats().truncated_lists, 0u);
        EXPECT_GT(d.stats().other_messages, 0u);
    }
}

TEST(SampleDecoder, GapsAndRepeats) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> in;  // (seq, device ms)
        std::vector<uint32_t> kept_seq;
        std::vector<int32_t> gap;
        uint64_t duplicates;
    };
    // gap counts the sequence numbers skipped before a kept row, modulo 2^32. From 0xFFFFFFFF to 0
    // it is 0, and from 0 to 2 it is 1. A value of -1 marks a step that is not counted: backwards,
    // the same number with another time, or a jump of 1499. Only the same number with the same
    // device time is dropped as a duplicate.
    const Case cases[] = {
        {"continuous", {{1, 20}, {2, 40}, {3, 60}}, {1, 2, 3}, {0, 0, 0}, 0},
        {"two missing", {{1, 20}, {4, 80}}, {1, 4}, {0, 2}, 0},
        {"wrap of the counter", {{0xFFFFFFFF, 20}, {0, 40}, {2, 80}}, {0xFFFFFFFF, 0, 2}, {0, 0, 1}, 0},
        {"reconnect resends the last three",
         {{1, 20}, {2, 40}, {3, 60}, {4, 80}, {2, 40}, {3, 60}, {4, 80}, {5, 100}},
         {1, 2, 3, 4, 5},
         {0, 0, 0, 0, 0},
         3},
        {"a repeat then a gap", {{1, 20}, {2, 40}, {2, 40}, {6, 120}}, {1, 2, 6}, {0, 0, 3}, 1},
        {"reboot: same numbers, new times are kept",
         {{7, 140}, {8, 160}, {1, 20}, {2, 40}},
         {7, 8, 1, 2},
         {0, 0, -1, 0},
         0},
        {"same number, other time is no repeat", {{5, 100}, {5, 900}}, {5, 5}, {0, -1}, 0},
        {"jump beyond the counted range", {{1, 20}, {1500, 40}}, {1, 1500}, {0, -1}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bytes stream;
        // Each case is framed back to back into one stream and decoded by a fresh decoder in one
        // push.
        for (auto [seq, ms] : k.in) {
            const Bytes f = framed(sample(seq, ms));
            stream.insert(stream.end(), f.begin(), f.end());
        }
        SampleDecoder d;
        SampleColumns c;
        d.push(stream, std::nullopt, c);
        EXPECT_EQ(c.seq, k.kept_seq);
        EXPECT_EQ(c.gap, k.gap);
        EXPECT_EQ(d.stats().duplicates, k.duplicates);
    }
}

// A message whose present parts hold only zeros must decode differently from a bare one: counts
// and presence flags carry presence, and an absent IMU reads as NaN.
TEST(SampleDecoder, AbsentIsNotZero) {
    InsoleResp zeros = sample(1, 20);
    SensorData& s = *zeros.sensor_data;
    s.pressure_data.emplace().pressure.assign(kPressureColumns, 0);
    s.shear_data.emplace().shear_force_x.assign(kShearColumns, 0);
    s.imu_data.emplace();  // all counts 0
    s.battery_data.emplace();
    Bytes stream = framed(zeros);
    const Bytes bare = framed(sample(2, 40));
    stream.insert(stream.end(), bare.begin(), bare.end());

    const SampleColumns c = decode_all(stream);
    ASSERT_EQ(c.size(), 2u);
    // Present all-zero lists still report their full length as count, while the bare second row
    // reports 0.
    EXPECT_EQ(c.pressure_count, (std::vector<uint8_t>{48, 0}));
    EXPECT_EQ(c.shear_x_count, (std::vector<uint8_t>{3, 0}));
    EXPECT_EQ(c.shear_y_count, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(c.has_imu, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(c.has_battery, (std::vector<uint8_t>{1, 0}));
    // Row 0's present IMU of zeros gives 0.0, while acc[3], the first axis of row 1, is NaN
    // because that row has no IMU part.
    EXPECT_EQ(c.acc[0], 0.0);
    EXPECT_TRUE(std::isnan(c.acc[3]));
}

TEST(SampleDecoder, HostTimeOfTheChunkThatCompletesTheFrame) {
    const Bytes a = framed(sample(1, 20)), b = framed(sample(2, 40));
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // The second argument serves as the time origin: row 0's host time 1'000'000'200 minus
    // 1'000'000'000 gives time_s of 200e-9.
    SampleDecoder d(StageOptions{}, 1'000'000'000);
    SampleColumns c;
    // Frame 1 ends in the second chunk, frame 2 in the third; the first
    // chunk completes nothing.
    const size_t cut1 = a.size() - 5, cut2 = a.size() + 3;
    // This host time is never used, because the chunk completes no frame.
    d.push(std::span(stream).first(cut1), 1'000'000'000 + 100, c);
    d.push(std::span(stream).subspan(cut1, cut2 - cut1), 1'000'000'000 + 200, c);
    // Frame 2 completes in a push without a host time, so its host_time_ns is -1.
    d.push(std::span(stream).subspan(cut2), std::nullopt, c);
    EXPECT_EQ(c.host_time_ns, (std::vector<int64_t>{1'000'000'200, -1}));
    EXPECT_DOUBLE_EQ(c.time_s[0], 200e-9);
}

TEST(SampleDecoder, DeviceSecondsWithoutHostTimes) {
    Bytes stream;
    for (auto [seq, ms] : {std::pair{1u, 0xFFFFFFF0u}, {2u, 0x0000000Cu}, {3u, 0x20u}}) {
        const Bytes f = framed(sample(seq, ms));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const SampleColumns c = decode_all(stream);
    // The 32-bit device counter wraps between the first two samples.
    EXPECT_EQ(c.time_s, (std::vector<double>{0.0, 0.028, 0.048}));
}

TEST(SampleDecoder, ResetStreamDropsThePartialFrameOnly) {
    const Bytes a = framed(sample(1, 20)), b = framed(sample(2, 40)), c2 = framed(sample(4, 80));
    SampleDecoder d;
    SampleColumns c;
    d.push(a, std::nullopt, c);
    // Half of frame b stays buffered and never completes.
    d.push(std::span(b).first(b.size() / 2), std::nullopt, c);  // connection lost mid-frame
    EXPECT_GT(d.buffered_len(), 0u);
    // Only the buffered bytes are discarded; the sequence history used for duplicates and gaps
    // remains.
    d.reset_stream();
    EXPECT_EQ(d.buffered_len(), 0u);
    // The resent sample 1 matches the kept sample 1 in number and time, so it is counted as a
    // duplicate and gets no row.
    d.push(a, std::nullopt, c);   // the device resends sample 1 ...
    d.push(c2, std::nullopt, c);  // ... and goes on
    EXPECT_EQ(c.seq, (std::vector<uint32_t>{1, 4}));
    // Sample 4 follows the kept sample 1, so numbers 2 and 3 count as a gap of 2.
    EXPECT_EQ(c.gap, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(d.stats().duplicates, 1u);
    // Three frames arrived: a twice and c2 once. The half frame is not counted, while the
    // duplicate is.
    EXPECT_EQ(d.parser_stats().frames_received, 3u);
}

TEST(SampleDecoder, UndecodablePayloadIsSkippedAndCounted) {
    Bytes stream = framed(sample(1, 20));
    const Bytes bad_payload = {0x08, 0x80};  // a varint that never ends
    Bytes bad;
    // The frame is valid at the framing level, so the parser delivers it and counts a protobuf
    // error. The decoder counts a decode failure and goes on with the next frame.
    ASSERT_TRUE(encode_frame(bad_payload, FrameHeader{}, bad));
    stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes next = framed(sample(2, 40));
    stream.insert(stream.end(), next.begin(), next.end());

    SampleDecoder d;
    SampleColumns c;
    d.push(stream, std::nullopt, c);
    EXPECT_EQ(c.seq, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(d.stats().decode_failures, 1u);
    EXPECT_EQ(d.parser_stats().protobuf_errors, 1u);
}

// One huge push and 244-byte pushes over the same 2000 random messages must produce byte-identical
// blocks.
TEST(SampleDecoder, OneCallOverAWholeCaptureEqualsNotifications) {
    // Far beyond the parser's buffer limit in one call.
    std::mt19937 rng(3);
    Bytes stream;
    for (uint32_t i = 1; i <= 2000; ++i) {
        const Bytes f = framed(random_message(rng, i, 20 * i));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    ASSERT_GT(stream.size(), 100'000u);
    SampleDecoder whole, pieces;
    SampleColumns cw, cp;
    whole.push(stream, std::nullopt, cw);
    for (size_t at = 0; at < stream.size(); at += 244) {
        pieces.push(std::span(stream).subspan(at, std::min<size_t>(244, stream.size() - at)), std::nullopt, cp);
    }
    EXPECT_EQ(cw.size(), 2000u);
    // No overflow means the decoder feeds the large span to the parser in pieces rather than
    // losing bytes.
    EXPECT_EQ(whole.parser_stats().buffer_overflows, 0u);
    // NaN != NaN: compare the bytes.
    Bytes bw(cw.byte_size()), bp(cp.byte_size());
    cw.write_to(bw.data());
    cp.write_to(bp.data());
    EXPECT_EQ(bw, bp);
}

// write_to lays the columns out in visit order. Each column starts at an offset aligned to its
// element size, and nothing follows the last one. A single-row decode makes every column exactly
// width elements long.
TEST(SampleColumns, BlockIsTheColumnsBackToBackAndAligned) {
    const SampleColumns c = decode_all(framed(sample(9, 180)));
    Bytes block(c.byte_size());
    c.write_to(block.data());
    size_t offset = 0;
    SampleColumns::visit(c, [&](std::string_view name, size_t width, std::string_view, const auto& column) {
        const size_t bytes = column.size() * sizeof(column[0]);
        EXPECT_EQ(offset % sizeof(column[0]), 0u) << name;
        EXPECT_EQ(column.size(), width) << name;
        EXPECT_EQ(std::memcmp(block.data() + offset, column.data(), bytes), 0) << name;
        offset += bytes;
    });
    EXPECT_EQ(offset, block.size());
}

// write_rows places rows into a block laid out for capacity rows, starting at a given row index;
// move_rows then compacts them to the n-row layout. The result must equal write_to of a single
// decode of the whole stream.
TEST(SampleColumns, RowsWrittenIntoALargerBlockCompactToTheBackToBackLayout) {
    std::mt19937 rng(5);
    Bytes stream;
    for (uint32_t i = 1; i <= 10; ++i) {
        const Bytes f = framed(random_message(rng, i, 20 * i));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    SampleDecoder d;
    SampleColumns first, second;
    // A mid-stream byte cut may split a frame. The decoder carries the partial frame and the
    // sequence history into the second push.
    const size_t cut = stream.size() / 2;
    d.push(std::span(stream).first(cut), std::nullopt, first);
    d.push(std::span(stream).subspan(cut), std::nullopt, second);
    const SampleColumns all = decode_all(stream);
    ASSERT_EQ(all.size(), 10u);
    ASSERT_GT(first.size(), 0u);

    const size_t capacity = 17, n = all.size();
    // Filling with 0xEE makes any padding from unused rows that leaked into the compacted result
    // fail the comparison.
    Bytes block(capacity * SampleColumns::row_bytes(), 0xEE);
    first.write_rows(block.data(), capacity, 0);
    second.write_rows(block.data(), capacity, first.size());
    // Source and destination are the same buffer: n rows move from the capacity-17 layout to an
    // n-row layout in place.
    SampleColumns::move_rows(block.data(), capacity, block.data(), n, n);
    // Only the first n row_bytes-sized rows remain meaningful after compaction.
    block.resize(n * SampleColumns::row_bytes());
    Bytes want(all.byte_size());
    all.write_to(want.data());
    EXPECT_EQ(block, want);
}

}  // namespace
}  // namespace zvis::proto
