// Checks a StreamParser's output against the bytes it was given, call by
// call: every event must account for the next unaccounted bytes of the
// stream (a frame for its own bytes, a dropped byte for one byte), and what
// is left buffered must be exactly the rest, obeying the buffer invariant.
// Chunks of any size are scanned in pieces, so an overflow (bytes thrown
// away unseen) is always an error.
// Shared by the property test and the fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/stream_parser.h"

namespace zvis::proto::testing {

// Empty when the buffered bytes are a legal state between calls.
inline std::string check_buffer_invariant(std::span<const uint8_t> b) {
    if (b.size() > StreamParser::kMaxBufferLen) return "buffer holds " + std::to_string(b.size()) + " bytes";
    if (b.size() < 4) return {};
    if (std::memcmp(b.data(), kFrameMagic, 4) != 0) return "buffer does not start with the magic";
    if (b.size() < 5) return {};
    const size_t header_len = frame_header_len(b[4]);
    if (b.size() < header_len) return {};
    const size_t payload_len = static_cast<size_t>(b[6]) | (static_cast<size_t>(b[7]) << 8);
    if (payload_len > kMaxPayloadLen) return "buffer starts with an implausible length " + std::to_string(payload_len);
    if (b.size() >= header_len + payload_len + 2) return "buffer holds a complete frame";
    return {};
}

class StreamAccountant {
public:
    struct Emitted {
        size_t offset;  // where the frame starts in the stream
        bool crc_ok;
    };

    // Call after each push with the chunk, the events of that call and the
    // parser's buffered bytes afterwards. Returns an empty string or the
    // first inconsistency found.
    std::string on_push(std::span<const uint8_t> chunk, std::span<const ParseEvent> events,
                        std::span<const uint8_t> buffered_after) {
        stream_.insert(stream_.end(), chunk.begin(), chunk.end());
        for (const auto& e : events) {
            std::string err = std::visit([&](const auto& ev) { return account(ev); }, e);
            if (!err.empty()) return err;
        }
        const std::span<const uint8_t> rest = std::span<const uint8_t>(stream_).subspan(consumed_);
        if (rest.size() != buffered_after.size() || !std::equal(rest.begin(), rest.end(), buffered_after.begin()))
            return "buffered bytes (" + std::to_string(buffered_after.size()) + ") are not the " +
                   std::to_string(rest.size()) + " unaccounted ones";
        return check_buffer_invariant(buffered_after);
    }

    const std::vector<uint8_t>& stream() const { return stream_; }
    size_t consumed() const { return consumed_; }
    const std::vector<Emitted>& emitted() const { return emitted_; }

private:
    std::string account_frame(const FrameHeader& h, const std::vector<uint8_t>& payload, bool crc_ok, uint16_t expected,
                              uint16_t calculated) {
        const size_t len = frame_header_len(h.version) + payload.size() + 2;
        if (consumed_ + len > stream_.size()) return "frame event beyond the pushed bytes";
        auto decoded = decode_frame(std::span<const uint8_t>(stream_).subspan(consumed_, len));
        if (!decoded) return "frame event at " + std::to_string(consumed_) + " is not a frame in the stream";
        const DecodedFrame* f = &decoded.value();
        if (f->header != h || f->payload != payload) return "frame event content differs from the stream";
        if (crc_ok != !f->crc_error) return "checksum verdict differs from the stream";
        if (!crc_ok && (f->crc_error->expected != expected || f->crc_error->calculated != calculated))
            return "checksum values differ";
        if (h.payload_len != payload.size()) return "payload_len differs from the payload";
        emitted_.push_back({consumed_, crc_ok});
        consumed_ += len;
        return {};
    }
    std::string account(const FrameEvent& e) { return account_frame(e.header, e.payload, true, 0, 0); }
    std::string account(const CrcMismatchEvent& e) {
        return account_frame(e.header, e.payload, false, e.expected, e.calculated);
    }
    std::string account(const DroppedByteEvent& e) {
        if (consumed_ >= stream_.size()) return "dropped byte beyond the pushed bytes";
        if (stream_[consumed_] != e.byte) return "dropped byte value differs from the stream";
        ++consumed_;
        return {};
    }
    std::string account(const BufferOverflowEvent& e) {
        return "overflow: " + std::to_string(e.buffer_len) + " buffered and " + std::to_string(e.incoming_len) +
               " incoming bytes lost";
    }

    std::vector<uint8_t> stream_;
    size_t consumed_ = 0;
    std::vector<Emitted> emitted_;
};

}  // namespace zvis::proto::testing
