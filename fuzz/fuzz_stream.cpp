// Sequences of chunks through the stream parser and the message stage.
//
// Input: one options byte (bit 0 strict_crc, bit 1 legacy_pressure_fallback),
// then chunks, each introduced by a length byte L: L < 250 takes the next L
// bytes; L >= 250 is followed by a little-endian 16-bit length N and a byte
// K, and the chunk is the next K bytes repeated up to N bytes, so that small
// inputs still reach chunks longer than the buffer and the largest frames.
//
// Checked after every call: each event accounts for the next unaccounted
// bytes of the stream (an overflow, which would lose bytes, never comes),
// the buffer is exactly the rest and obeys its invariant; after draining, the stage's counters, delivered messages and
// sequence statistics agree with the parser's events.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../tests/protocol/stream_accounting.h"
#include "protocol/message_stage.h"
#include "protocol/stream_parser.h"

namespace {

using namespace zvis::proto;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_stream: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// The step fails for this msg_id, so step failures are exercised too.
constexpr uint32_t kStepFails = 0xDEAD;

struct SequenceReference {
    std::optional<uint32_t> last;
    uint64_t discontinuities = 0;
    uint64_t lost = 0;
    void add(uint32_t seq) {
        if (last) {
            const uint32_t diff = seq - *last;
            if (diff != 1) {
                ++discontinuities;
                if (diff >= 2 && diff <= 1000) lost += diff - 1;
            }
        }
        last = seq;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const StageOptions options{(data[0] & 1) != 0, (data[0] & 2) != 0};
    size_t at = 1;

    StreamParser parser;
    zvis::proto::testing::StreamAccountant accountant;
    MessageStage stage(options);
    std::vector<ParseEvent> events;
    uint64_t frames = 0, mismatches = 0, dropped = 0, overflows = 0;
    uint64_t delivered = 0, failures = 0;
    SequenceReference seq;

    const MessageStage::Step step = [&](InsoleResp& m) -> zvis::Result<void> {
        ++delivered;
        if (m.sensor_data) {
            seq.add(m.sensor_data->seq_num);
            if (options.legacy_pressure_fallback && m.sensor_data->pressure_data) {
                const auto& p = *m.sensor_data->pressure_data;
                check(!p.pressure.empty() || p.raw_pressure.empty(), "fallback not applied");
            }
        }
        if (m.msg_id == kStepFails) return zvis::fail(zvis::Error{"step refused"});
        return {};
    };
    auto run_stage = [&](std::span<const uint8_t> chunk) {
        if (auto done = stage.process(chunk, step); !done) {
            ++failures;
            const std::string& err = done.error().message;
            check(err == "step refused" || err.rfind("failed to decode Protobuf message: ", 0) == 0,
                  "unexpected failure text");
        }
    };

    std::vector<uint8_t> repeated;
    while (at < size) {
        std::span<const uint8_t> chunk;
        const size_t len = data[at++];
        if (len < 250) {
            chunk = {data + at, std::min(len, size - at)};
            at += chunk.size();
        } else {
            if (at + 3 > size) break;
            const size_t n = std::min<size_t>(static_cast<size_t>(data[at] | (data[at + 1] << 8)), 20000);
            const size_t k = std::min<size_t>(data[at + 2], size - at - 3);
            const uint8_t* pattern = data + at + 3;
            at += 3 + k;
            repeated.clear();
            for (size_t i = 0; k > 0 && i < n; ++i) repeated.push_back(pattern[i % k]);
            chunk = repeated;
        }

        events.clear();
        parser.push(chunk, events);
        const std::string err = accountant.on_push(chunk, events, parser.buffered());
        if (!err.empty()) fail(err);
        for (const auto& e : events) {
            frames += std::holds_alternative<FrameEvent>(e);
            mismatches += std::holds_alternative<CrcMismatchEvent>(e);
            dropped += std::holds_alternative<DroppedByteEvent>(e);
            overflows += std::holds_alternative<BufferOverflowEvent>(e);
        }
        run_stage(chunk);
        check(stage.buffered_len() == parser.buffered_len(), "stage and parser buffers differ");
    }

    // Each failure leaves the rest queued; empty calls drain it.
    for (uint64_t i = 0; i <= frames + mismatches; ++i) run_stage({});

    const ParserStats& s = stage.stats();
    const uint64_t decoded_frames = frames + (options.strict_crc ? 0 : mismatches);
    check(s.frames_received == decoded_frames, "frames_received");
    check(s.crc_errors == mismatches, "crc_errors");
    check(s.dropped_bytes == dropped, "dropped_bytes");
    check(s.buffer_overflows == overflows, "buffer_overflows");
    check(s.protobuf_errors + delivered == s.frames_received, "every decoded frame reaches the step");
    check(failures >= s.protobuf_errors, "a decode failure was not reported");
    check(s.sequence_discontinuities == seq.discontinuities, "sequence_discontinuities");
    check(s.packets_lost == seq.lost, "packets_lost");
    check(stage.last_seq() == seq.last, "last_seq");
    return 0;
}
