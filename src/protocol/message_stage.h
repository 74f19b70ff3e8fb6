// The counting message stage on top of StreamParser: checksum policy,
// payload decoding, legacy pressure fallback, sequence continuity and the
// parser statistics. This is what the Python StreamParser class wraps.
//
// Nothing valid is lost on a failure: when a payload fails to decode (or the
// owner's per-message step fails), that one frame is dropped and the error
// is returned, but the events after it stay queued and are processed first
// by the next call (an empty chunk suffices). Messages that went through the
// step before the failure were already handed over: their owner keeps what
// the step produced and delivers it ahead of the next call's output.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "protocol/messages.h"
#include "protocol/stream_parser.h"
#include "result.h"

namespace zvis::proto {

struct StageOptions {
    bool strict_crc = false;               // drop checksum-failed frames
    bool legacy_pressure_fallback = true;  // fill pressure from raw_pressure
};

struct ParserStats {
    uint64_t frames_received = 0;
    uint64_t crc_errors = 0;
    uint64_t protobuf_errors = 0;
    uint64_t dropped_bytes = 0;
    uint64_t buffer_overflows = 0;  // stays 0: chunks of any size are scanned whole
    uint64_t packets_lost = 0;
    uint64_t sequence_discontinuities = 0;
    bool operator==(const ParserStats&) const = default;
};

// One owner, like the StreamParser inside it; not thread-safe.
class MessageStage {
public:
    // Called with each decoded message, in stream order, the moment it is
    // decoded. An error stops the call. It runs while the chunk is being cut
    // (nothing is copied), so it must not call back into this stage.
    using Step = std::function<Result<void>(InsoleResp&)>;

    explicit MessageStage(StageOptions options = {}) : options_(options) {}

    // Processes the queued events of an earlier failed call, then the chunk.
    // Succeeds when every message went through step, else fails with the
    // error (the decoder's, or the step's) of the one failing frame.
    [[nodiscard]] Result<void> process(std::span<const uint8_t> chunk, const Step& step);

    const ParserStats& stats() const { return stats_; }
    std::optional<uint32_t> last_seq() const { return last_seq_; }
    size_t buffered_len() const { return parser_.buffered_len(); }
    const StageOptions& options() const { return options_; }

    // Counters to 0 and last_seq absent; buffered bytes and queue stay.
    void reset_stats();
    // Also empties the buffer and the queue of pending events.
    void reset();
    // Empties the buffer and the queue of pending events only (a new
    // connection starts mid-stream); counters and last_seq stay.
    void drop_buffered();

private:
    // Counts one event and, for a frame to decode, runs it through decode,
    // fallback, sequence check and step.
    [[nodiscard]] Result<void> handle(ParseEvent& event, const Step& step);
    [[nodiscard]] Result<void> handle_frame(std::span<const uint8_t> payload, bool crc_failed, const Step& step);
    // Handles frames as the parser cuts them, straight from the chunk.
    class DirectSink;
    [[nodiscard]] Result<void> decode_and_step(std::span<const uint8_t> payload, const Step& step);
    void track_sequence(uint32_t seq);

    StageOptions options_;
    StreamParser parser_;
    ParserStats stats_;
    std::optional<uint32_t> last_seq_;
    std::deque<ParseEvent> pending_;   // events after a failed frame, not yet handled
    std::vector<ParseEvent> scratch_;  // this call's events; reused between calls
    InsoleResp message_;               // reused so decoding keeps vector capacity
};

}  // namespace zvis::proto
