/*
 * Turns byte chunks into decoded InsoleResp messages handed to the caller's step, while counting
 * checksum failures, decode errors, dropped bytes and sequence gaps in stats_. Normally a
 * DirectSink handles each frame as the parser cuts it from the chunk. Once a frame fails, the sink
 * instead queues the rest of that chunk's events, owned, in pending_. The next process call
 * appends its own events behind them and drains the queue front first, so stream order holds.
 * Every frame goes through handle_frame, then decode_and_step, which decodes into the reused
 * message_.
 */
#include "protocol/message_stage.h"

#include <iterator>
#include <utility>

#include "log.h"

namespace zvis::proto {

namespace {

// Only a gap of up to this many numbers counts as lost packets; a larger
// diff is a jump (or a step backwards, which wraps to a large diff).
constexpr uint32_t kMaxCountedGap = 1000;

// Only an empty pressure list is filled, so a message that carries its own pressure values keeps
// them.
void apply_pressure_fallback(InsoleResp& msg) {
    if (!msg.sensor_data || !msg.sensor_data->pressure_data) return;
    auto& p = *msg.sensor_data->pressure_data;
    if (p.pressure.empty() && !p.raw_pressure.empty()) p.pressure = p.raw_pressure;
}

}  // namespace

class MessageStage::DirectSink final : public FrameSink {
public:
    DirectSink(MessageStage& stage, const Step& step) : stage_(stage), step_(step) {}

    void frame(const FrameView& f) override {
        // While no frame of this call has failed, frames are handled straight from the chunk;
        // after the first failure result stays failed and later frames are only queued.
        if (result) {
            result = stage_.handle_frame(f.payload, f.crc_error.has_value(), step_);
            return;
        }
        // After a failure the rest waits, owned, for the next call.
        std::vector<uint8_t> payload(f.payload.begin(), f.payload.end());
        if (!f.crc_error)
            stage_.pending_.emplace_back(FrameEvent{f.header, std::move(payload)});
        else
            stage_.pending_.emplace_back(
                CrcMismatchEvent{f.header, std::move(payload), f.crc_error->expected, f.crc_error->calculated});
    }
    void dropped(uint8_t byte) override {
        // Dropped bytes are queued after a failure too, so their count stays in stream order with
        // the queued frames.
        if (result)
            ++stage_.stats_.dropped_bytes;
        else
            stage_.pending_.emplace_back(DroppedByteEvent{byte});
    }

    Result<void> result;  // the first failure of the call

private:
    MessageStage& stage_;
    const Step& step_;
};

Result<void> MessageStage::process(std::span<const uint8_t> chunk, const Step& step) {
    // With nothing queued, frames need no copy; the queue path runs only after a failed call.
    if (pending_.empty()) {
        DirectSink sink(*this, step);
        parser_.push(chunk, sink);
        return std::move(sink.result);
    }

    // Events left over by a failed call come first, in stream order.
    scratch_.clear();
    parser_.push(chunk, scratch_);
    pending_.insert(pending_.end(), std::make_move_iterator(scratch_.begin()), std::make_move_iterator(scratch_.end()));
    scratch_.clear();
    while (!pending_.empty()) {
        auto handled = handle(pending_.front(), step);
        // The front event is removed before a failure returns, so the failing frame is dropped
        // rather than retried next call.
        pending_.pop_front();
        if (!handled) return handled;
    }
    return {};
}

Result<void> MessageStage::handle(ParseEvent& event, const Step& step) {
    if (auto* f = std::get_if<FrameEvent>(&event)) return handle_frame(f->payload, false, step);
    if (auto* c = std::get_if<CrcMismatchEvent>(&event)) return handle_frame(c->payload, true, step);
    // Any other event kind counts as a buffer overflow.
    if (std::holds_alternative<DroppedByteEvent>(event))
        ++stats_.dropped_bytes;
    else
        ++stats_.buffer_overflows;
    return {};
}

Result<void> MessageStage::handle_frame(std::span<const uint8_t> payload, bool crc_failed, const Step& step) {
    if (crc_failed) {
        ++stats_.crc_errors;
        // Under strict_crc the bad frame counts as a checksum error only, not as received, and is
        // never decoded.
        if (options_.strict_crc) return {};
    }
    ++stats_.frames_received;
    return decode_and_step(payload, step);
}

Result<void> MessageStage::decode_and_step(std::span<const uint8_t> payload, const Step& step) {
    if (auto decoded = decode(payload, message_); !decoded) {
        ++stats_.protobuf_errors;
        return fail(std::move(decoded).error());
    }
    if (options_.legacy_pressure_fallback) apply_pressure_fallback(message_);
    if (message_.sensor_data) track_sequence(message_.sensor_data->seq_num);
    if (step) return step(message_);
    return {};
}

void MessageStage::track_sequence(uint32_t seq) {
    if (last_seq_) {
        // E.g. last 10, seq 14 gives diff 4 and adds 3 lost; seq 9 gives diff 0xFFFFFFFF, and a
        // repeated 10 gives diff 0. Both count as a discontinuity with no loss.
        const uint32_t diff = seq - *last_seq_;  // modulo 2^32
        if (diff != 1) {
            ++stats_.sequence_discontinuities;
            if (diff >= 2 && diff <= kMaxCountedGap) stats_.packets_lost += diff - 1;
            log::write(log::Level::Warn, log::kTargetPython,
                       "[ra_rirave_div] Python Insole SeqNum not continuous: ", *last_seq_, " -> ", seq, " (diff ",
                       diff, ")");
        }
    }
    last_seq_ = seq;
}

void MessageStage::reset_stats() {
    stats_ = {};
    last_seq_.reset();
}

void MessageStage::drop_buffered() {
    // last_seq_ stays, so the first message after this is still checked against the last one seen
    // before it.
    parser_.clear();
    pending_.clear();
}

void MessageStage::reset() {
    parser_.clear();
    pending_.clear();
    stats_ = {};
    last_seq_.reset();
}

}  // namespace zvis::proto
