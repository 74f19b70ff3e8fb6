/*
 * Table-driven tests for MessageStage. The stage takes raw byte chunks, cuts them into frames,
 * decodes each one and hands it to a step callback, while keeping ParserStats and the last sensor
 * sequence number. Each Case lists the chunks fed in order, the msg_ids the step must see during
 * each call, and the error that call must return. run() replays a case on a fresh stage and checks
 * the counters only after the last call. The failure cases show that a call stops at the first
 * failing frame and leaves the frames parsed after it queued for the next call, ahead of that
 * call's own chunk. The reset tests contrast reset_stats(), which keeps buffered bytes, with
 * reset(), which drops the buffer and the queue but keeps the options.
 */
#include "protocol/message_stage.h"

#include <gtest/gtest.h>

#include <string>

#include "common/frames.h"

namespace zvis::proto {
namespace {

using test::Bytes;
using test::cat;
using test::framed;

// A sensor sample; msg_id identifies the message in the step's record.
Bytes sensor(uint32_t msg_id, uint32_t seq) {
    // Only sensor_data is set, so the stage sees a sample with the given seq_num and every other
    // field at its default.
    InsoleResp m;
    m.msg_id = msg_id;
    m.sensor_data.emplace();
    m.sensor_data->seq_num = seq;
    return framed(encode(m));
}

// A battery message carries no sensor_data, so the sequence tests use it to check that such
// messages leave last_seq and the sequence counters alone.
Bytes battery(uint32_t msg_id) {
    InsoleResp m;
    m.msg_id = msg_id;
    m.battery_data = BatteryData{80, 3900, BATTERY_STATUS_CHARGING};
    return framed(encode(m));
}

// Flips the lowest bit of the final byte, so the frame no longer matches its checksum while the
// payload stays intact, which is why lenient mode still decodes it.
Bytes with_bad_crc(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

// Field 1 as a varint whose continuation never ends.
const Bytes kUndecodable = {0x08, 0x80};
// Framed with a correct checksum, so the frame layer accepts it and only the decoder rejects it.
const Bytes kUndecodableFrame = framed(kUndecodable);

// Takes the decoder's own message for kUndecodable, so the failure cases compare against the exact
// text the stage passes on; on an unexpected success the EXPECT has already failed and the empty
// text makes later comparisons fail too.
std::string decode_error_text() {
    InsoleResp m;
    auto decoded = decode(kUndecodable, m);
    EXPECT_FALSE(decoded);
    return decoded ? "" : decoded.error().message;
}

// One process() call: the bytes fed, the msg_ids the step must see, and the expected error
// message, or nullopt for success.
struct Call {
    Bytes chunk;
    std::vector<uint32_t> msg_ids;  // handed to the step during this call, in order
    std::optional<std::string> error;
};

// One scenario replayed on a single stage; stats and last_seq are checked once, after all calls.
struct Case {
    std::string name;
    StageOptions options;
    std::vector<Call> calls;
    ParserStats stats;  // after the last call
    std::optional<uint32_t> last_seq;
};

// A step that records msg_ids and fails on msg_id 666 with a fixed text.
constexpr uint32_t kStepFails = 666;
const std::string kStepError = "cannot convert message";

// Every case gets a new stage, so counters, buffered bytes and queued frames never carry over
// between cases.
void run(const Case& c) {
    MessageStage stage(c.options);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        std::vector<uint32_t> seen;
        // The step records each msg_id before deciding, so a message the step fails on still
        // appears in seen.
        auto done = stage.process(c.calls[i].chunk, [&](InsoleResp& m) -> zvis::Result<void> {
            seen.push_back(m.msg_id);
            if (m.msg_id == kStepFails) return zvis::fail(zvis::Error{kStepError});
            return {};
        });
        // Turns the result into an optional message so success and each failure text compare with
        // one EXPECT_EQ.
        const std::optional<std::string> err = done ? std::nullopt : std::optional<std::string>(done.error().message);
        EXPECT_EQ(seen, c.calls[i].msg_ids) << c.name << ", call " << i;
        EXPECT_EQ(err, c.calls[i].error) << c.name << ", call " << i;
    }
    // Counters are compared one by one so a mismatch names the counter that differs, tagged with
    // the case name.
    const ParserStats& s = stage.stats();
    EXPECT_EQ(s.frames_received, c.stats.frames_received) << c.name;
    EXPECT_EQ(s.crc_errors, c.stats.crc_errors) << c.name;
    EXPECT_EQ(s.protobuf_errors, c.stats.protobuf_errors) << c.name;
    EXPECT_EQ(s.dropped_bytes, c.stats.dropped_bytes) << c.name;
    EXPECT_EQ(s.buffer_overflows, c.stats.buffer_overflows) << c.name;
    EXPECT_EQ(s.packets_lost, c.stats.packets_lost) << c.name;
    EXPECT_EQ(s.sequence_discontinuities, c.stats.sequence_discontinuities) << c.name;
    EXPECT_EQ(stage.last_seq(), c.last_seq) << c.name;
}

ParserStats frames(uint64_t n) {
    ParserStats s;
    s.frames_received = n;
    return s;
}

// Stats for n sensor frames with the given number of sequence breaks and of samples counted as
// lost across them.
ParserStats seq_stats(uint64_t n, uint64_t discontinuities, uint64_t lost) {
    ParserStats s = frames(n);
    s.sequence_discontinuities = discontinuities;
    s.packets_lost = lost;
    return s;
}

TEST(MessageStage, CountsAndChecksumPolicy) {
    // Lenient: the bad-checksum frame counts as received and is still delivered.
    ParserStats crc_lenient = frames(1);
    crc_lenient.crc_errors = 1;
    // Strict: only the checksum error is counted; no frame counts as received.
    ParserStats crc_strict;
    crc_strict.crc_errors = 1;
    // The leading bytes 1, 2, 3 are skipped as garbage before the battery frame is found.
    ParserStats garbage;
    garbage.dropped_bytes = 3;
    garbage.frames_received = 1;
    // One chunk longer than the parser's buffer: every frame still arrives.
    Bytes long_chunk;
    std::vector<uint32_t> long_ids;
    // Appends sensor frames with msg_id and seq_num both counting up from 1000 until the chunk
    // exceeds twice the parser's buffer, so the chunk can never fit the buffer at once.
    for (uint32_t id = 1000; long_chunk.size() <= 2 * StreamParser::kMaxBufferLen; ++id) {
        long_chunk = cat({long_chunk, sensor(id, id)});
        long_ids.push_back(id);
    }
    // The ids are consecutive, so the expected stats have no discontinuity and frames_received
    // equal to the frame count.
    const auto long_count = static_cast<uint32_t>(long_ids.size());
    ParserStats zeros;
    zeros.dropped_bytes = 16395 - 3;  // the last 3 may start a magic

    // Fields: name, options, calls, stats after the last call, last_seq; default options do not
    // reject bad checksums.
    const std::vector<Case> cases = {
        {"one good sensor frame", {}, {{sensor(1, 5), {1}, {}}}, frames(1), 5},
        {"one good battery frame", {}, {{battery(1), {1}, {}}}, frames(1), std::nullopt},
        {"bad checksum decoded when lenient", {}, {{with_bad_crc(sensor(1, 5)), {1}, {}}}, crc_lenient, 5},
        {"bad checksum discarded when strict",
         {true, true},
         {{with_bad_crc(sensor(1, 5)), {}, {}}},
         crc_strict,
         std::nullopt},
        {"garbage counted as dropped bytes", {}, {{cat({{1, 2, 3}, battery(1)}), {1}, {}}}, garbage, std::nullopt},
        {"a chunk longer than the buffer is decoded whole",
         {},
         {{long_chunk, long_ids, {}}},
         frames(long_count),
         long_ids.back()},
        {"a long run of garbage is dropped, not an overflow", {}, {{Bytes(16395, 0), {}, {}}}, zeros, std::nullopt},
        {"empty chunk", {}, {{{}, {}, {}}}, {}, std::nullopt},
    };
    for (const auto& c : cases) run(c);
}

TEST(MessageStage, SequenceContinuity) {
    // One chunk of sensor frames with the listed seq_nums and msg_ids 1, 2, 3 and so on, in order.
    auto seqs = [](std::initializer_list<uint32_t> list) {
        Bytes chunk;
        uint32_t id = 1;
        for (uint32_t s : list) chunk = cat({chunk, sensor(id++, s)});
        return chunk;
    };
    // 5 then 9 skips 6, 7 and 8, so one discontinuity and 3 lost. A repeat (5 5) or a step back (9
    // 5) is a discontinuity with nothing lost. 4294967295 then 0 is continuous, so the successor
    // wraps modulo 2^32. A gap of 1000 counts 999 lost but a gap of 1001 counts none, so only gaps
    // up to 1000 add to packets_lost. After the jump from 10 to 5000, counting restarts there:
    // 5001 is continuous and 5003 loses 1.
    const std::vector<Case> cases = {
        {"5 6 7", {}, {{seqs({5, 6, 7}), {1, 2, 3}, {}}}, seq_stats(3, 0, 0), 7},
        {"5 9", {}, {{seqs({5, 9}), {1, 2}, {}}}, seq_stats(2, 1, 3), 9},
        {"5 5", {}, {{seqs({5, 5}), {1, 2}, {}}}, seq_stats(2, 1, 0), 5},
        {"9 5", {}, {{seqs({9, 5}), {1, 2}, {}}}, seq_stats(2, 1, 0), 5},
        {"wraps", {}, {{seqs({4294967295u, 0}), {1, 2}, {}}}, seq_stats(2, 0, 0), 0},
        {"gap of 1000", {}, {{seqs({10, 1010}), {1, 2}, {}}}, seq_stats(2, 1, 999), 1010},
        {"gap of 1001", {}, {{seqs({10, 1011}), {1, 2}, {}}}, seq_stats(2, 1, 0), 1011},
        {"counting resumes after a jump",
         {},
         {{seqs({10, 5000, 5001, 5003}), {1, 2, 3, 4}, {}}},
         seq_stats(4, 2, 1),
         5003},
        {"across calls",
         {},
         {{sensor(1, 7), {1}, {}}, {sensor(2, 8), {2}, {}}, {sensor(3, 10), {3}, {}}},
         seq_stats(3, 1, 1),
         10},
        {"other messages leave the sequence alone",
         {},
         {{cat({sensor(1, 5), battery(2), battery(3), sensor(4, 6)}), {1, 2, 3, 4}, {}}},
         seq_stats(4, 0, 0),
         6},
    };
    for (const auto& c : cases) run(c);
}

// A failing frame is reported and dropped; what came before it went through
// the step, and what follows it is handled by the next call.
TEST(MessageStage, FailureLosesOnlyTheFailingFrame) {
    const std::string decode_err = decode_error_text();
    // Checks the prefix so the cases below really exercise a Protobuf decode failure, printing the
    // text otherwise.
    ASSERT_EQ(decode_err.rfind("failed to decode Protobuf message: ", 0), 0u) << decode_err;

    // The failing frame counts as received: it was handed to the decoder.
    ParserStats all = seq_stats(4, 0, 0);
    all.protobuf_errors = 1;
    // Three frames: sensor 1, the failing frame and the queued sensor 2; the two garbage bytes
    // 0x01 0x02 are counted only when the second call reaches them.
    ParserStats queued_garbage = seq_stats(3, 0, 0);
    queued_garbage.protobuf_errors = 1;
    queued_garbage.dropped_bytes = 2;
    // Five frames: three sensors and two undecodable frames, each failure reported by its own
    // call.
    ParserStats twice = seq_stats(5, 0, 0);
    twice.protobuf_errors = 2;
    // A step failure is no protobuf error; all three sensor frames count as received.
    ParserStats step_failed = seq_stats(3, 0, 0);

    // In every case the failing call delivers only the frames before the failure; the frames after
    // it come out on later calls, even when those calls pass an empty chunk.
    const std::vector<Case> cases = {
        {"decode failure between frames, drained by an empty call",
         {},
         {{cat({sensor(1, 1), sensor(2, 2), kUndecodableFrame, sensor(3, 3)}), {1, 2}, decode_err}, {{}, {3}, {}}},
         all,
         3},
        {"stats right after the failure: later events not yet counted",
         {},
         {{cat({sensor(1, 1), kUndecodableFrame, sensor(2, 2)}), {1}, decode_err}},
         [] {
             // sensor 1 and the failing frame are counted; sensor 2, already parsed but still
             // queued, is not counted yet.
             ParserStats s = frames(2);
             s.protobuf_errors = 1;
             return s;
         }(),
         1},
        {"queued events come before the next chunk's",
         {},
         {{cat({sensor(1, 1), kUndecodableFrame, sensor(2, 2)}), {1}, decode_err}, {sensor(3, 3), {2, 3}, {}}},
         [] {
             // Four frames: two from the first call, then the queued sensor 2 and sensor 3 from
             // the second chunk, delivered in that order.
             ParserStats s = frames(4);
             s.protobuf_errors = 1;
             return s;
         }(),
         3},
        {"queued dropped bytes are counted when handled",
         {},
         {{cat({sensor(1, 1), kUndecodableFrame, {0x01, 0x02}, sensor(2, 2)}), {1}, decode_err}, {{}, {2}, {}}},
         queued_garbage,
         2},
        {"a bad-checksum frame queued behind a failure keeps its payload and is counted when handled",
         {},
         {{cat({sensor(1, 1), kUndecodableFrame, with_bad_crc(sensor(2, 2))}), {1}, decode_err}, {{}, {2}, {}}},
         [] {
             // The queued frame's checksum error is counted during the second call, and lenient
             // mode still delivers msg_id 2.
             ParserStats s = frames(3);
             s.crc_errors = 1;
             s.protobuf_errors = 1;
             return s;
         }(),
         2},
        {"a second failure inside the queue",
         {},
         {{cat({sensor(1, 1), kUndecodableFrame, sensor(2, 2), kUndecodableFrame, sensor(3, 3)}), {1}, decode_err},
          {{}, {2}, decode_err},
          {{}, {3}, {}}},
         twice,
         3},
        {"step failure: decoded and sequenced, not a decode error",
         {},
         {{cat({sensor(1, 1), sensor(kStepFails, 2), sensor(3, 3)}), {1, kStepFails}, kStepError}, {{}, {3}, {}}},
         step_failed,
         3},
        {"strict mode never decodes a bad-checksum frame, so never fails on it",
         {true, true},
         {{cat({with_bad_crc(kUndecodableFrame), sensor(1, 1)}), {1}, {}}},
         [] {
             // The strict stage never passes the bad-checksum frame to the decoder, so there is no
             // protobuf error and only sensor 1 counts as received.
             ParserStats s = frames(1);
             s.crc_errors = 1;
             return s;
         }(),
         1},
        {"lenient mode decodes a bad-checksum frame and may fail on it",
         {},
         {{cat({with_bad_crc(kUndecodableFrame), sensor(1, 1)}), {}, decode_err}, {{}, {1}, {}}},
         [] {
             // In lenient mode the same frame reaches the decoder and fails, and sensor 1 waits
             // for the next call.
             ParserStats s = frames(2);
             s.crc_errors = 1;
             s.protobuf_errors = 1;
             return s;
         }(),
         1},
    };
    for (const auto& c : cases) run(c);
}

TEST(MessageStage, LegacyPressureFallback) {
    struct PCase {
        // fallback becomes the second StageOptions field; pressure and raw fill the message;
        // want_pressure is the pressure list the step must see.
        const char* name;
        bool fallback;
        std::vector<int32_t> pressure, raw;
        std::vector<int32_t> want_pressure;
    };
    const PCase cases[] = {
        {"filled from raw", true, {}, {7, 8, 9}, {7, 8, 9}},
        {"fallback off", false, {}, {7, 8, 9}, {}},
        {"pressure already present", true, {1, 2}, {7, 8, 9}, {1, 2}},
        {"both empty", true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        InsoleResp m;
        m.sensor_data.emplace();
        m.sensor_data->pressure_data = PressureData{c.pressure, c.raw};
        // Strict checksums off; only the fallback flag varies.
        MessageStage stage({false, c.fallback});
        std::optional<PressureData> got;
        // The step copies the pressure data out so it can be checked after process returns.
        EXPECT_TRUE(stage.process(framed(encode(m)), [&](InsoleResp& r) -> zvis::Result<void> {
            got = r.sensor_data->pressure_data;
            return {};
        }));
        // ASSERT ends this iteration before got is dereferenced if the step never ran.
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->pressure, c.want_pressure) << c.name;
        EXPECT_EQ(got->raw_pressure, c.raw) << c.name;  // never changed
    }
}

TEST(MessageStage, ResetStatsKeepsPartialFrame) {
    MessageStage stage;
    const Bytes a = sensor(1, 5), b = sensor(2, 9);
    // Frame a is complete and handled; only the first 10 bytes of b stay buffered. No step is
    // passed here.
    EXPECT_TRUE(stage.process(cat({a, Bytes(b.begin(), b.begin() + 10)}), {}));
    stage.reset_stats();
    EXPECT_EQ(stage.stats(), ParserStats{});
    EXPECT_EQ(stage.last_seq(), std::nullopt);
    // reset_stats() cleared the counters and last_seq, but the 10 buffered bytes survive, so the
    // next chunk can complete frame b.
    EXPECT_EQ(stage.buffered_len(), 10u);

    std::vector<uint32_t> seen;
    EXPECT_TRUE(stage.process(Bytes(b.begin() + 10, b.end()), [&](InsoleResp& m) -> zvis::Result<void> {
        seen.push_back(m.msg_id);
        return {};
    }));
    EXPECT_EQ(seen, std::vector<uint32_t>{2});
    EXPECT_EQ(stage.stats(), frames(1));  // no discontinuity: last_seq was cleared
    EXPECT_EQ(stage.last_seq(), 9u);
}

TEST(MessageStage, ResetDropsPartialFrameAndQueue) {
    // Strict checksums and no fallback, so the test can check that reset() keeps the options.
    MessageStage stage({true, false});
    const Bytes b = sensor(2, 9);
    // Leave a queued frame behind a failure, and half a frame buffered.
    EXPECT_FALSE(stage.process(cat({kUndecodableFrame, sensor(1, 1), Bytes(b.begin(), b.begin() + 12)}), {}));
    EXPECT_EQ(stage.buffered_len(), 12u);
    // Unlike reset_stats(), this also empties the buffer and the queue.
    stage.reset();
    EXPECT_EQ(stage.stats(), ParserStats{});
    EXPECT_EQ(stage.last_seq(), std::nullopt);
    EXPECT_EQ(stage.buffered_len(), 0u);
    EXPECT_TRUE(stage.options().strict_crc);
    EXPECT_FALSE(stage.options().legacy_pressure_fallback);

    // The queued frame is gone; the rest of the half frame is garbage now.
    const Bytes rest(b.begin() + 12, b.end());
    std::vector<uint32_t> seen;
    EXPECT_TRUE(stage.process(rest, [&](InsoleResp& m) -> zvis::Result<void> {
        seen.push_back(m.msg_id);
        return {};
    }));
    // sensor(1, 1) is not delivered because the queue was cleared, and the tail of b, without its
    // beginning, is not recognised as a frame.
    EXPECT_TRUE(seen.empty());
    ParserStats want;
    // All but the last 3 bytes are dropped and those 3 stay buffered, as in the long-garbage case.
    want.dropped_bytes = rest.size() - 3;
    EXPECT_EQ(stage.stats(), want);
    EXPECT_EQ(stage.buffered_len(), 3u);
}

}  // namespace
}  // namespace zvis::proto
