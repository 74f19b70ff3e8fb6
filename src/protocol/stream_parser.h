// Cuts the byte stream of one device into frames: accumulates chunks,
// resynchronises on the frame magic after garbage, and keeps at most
// kMaxBufferLen bytes. A chunk of any size is scanned in pieces, so no byte
// is lost to that bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "protocol/frame.h"

namespace zvis::proto {

// A structurally valid frame whose checksum matched.
struct FrameEvent {
    FrameHeader header;
    std::vector<uint8_t> payload;
    bool operator==(const FrameEvent&) const = default;
};

// A structurally valid frame whose checksum did not match.
struct CrcMismatchEvent {
    FrameHeader header;
    std::vector<uint8_t> payload;
    uint16_t expected = 0;    // stored in the frame
    uint16_t calculated = 0;  // computed over the received bytes
    bool operator==(const CrcMismatchEvent&) const = default;
};

// One byte discarded while looking for a frame start.
struct DroppedByteEvent {
    uint8_t byte = 0;
    bool operator==(const DroppedByteEvent&) const = default;
};

// Buffered bytes and a chunk discarded because they would not fit. Kept in
// the event set for the counters and log lines that report it; the parser
// scans large chunks in pieces and holds at most one partial frame, which
// always fits, so it does not produce this event.
struct BufferOverflowEvent {
    uint64_t buffer_len = 0;
    uint64_t incoming_len = 0;
    uint64_t max_len = 0;
    bool operator==(const BufferOverflowEvent&) const = default;
};

using ParseEvent = std::variant<FrameEvent, CrcMismatchEvent, DroppedByteEvent, BufferOverflowEvent>;

// Receives what StreamParser::push completes, in stream order, as it is
// cut. A frame's payload points into the pushed chunk (or, for a frame that
// straddles chunks, the parser's buffer): valid only during the call, so a
// consumer that decodes at once copies nothing.
class FrameSink {
public:
    // crc_error is set when the checksum did not match.
    virtual void frame(const FrameView& f) = 0;
    virtual void dropped(uint8_t byte) = 0;

protected:
    ~FrameSink() = default;
};

// One owner (the device's receive slot, a Python StreamParser, a tool); not
// thread-safe: callers that share one serialise every call.
class StreamParser {
public:
    // The largest frame: 11-byte header + largest payload + checksum.
    static constexpr size_t kMaxBufferLen = frame_header_len(2) + kMaxPayloadLen + 2;
    // Storage kept once a large frame is done: enough for the tail of a
    // typical notification, so steady streaming does not allocate per frame,
    // while an idle device holds no peak capacity.
    static constexpr size_t kIdleCapacity = 512;

    // Appends the chunk and appends to events, in stream order, everything
    // it completes. Never fails. Logs a warning for each checksum mismatch.
    void push(std::span<const uint8_t> chunk, std::vector<ParseEvent>& events);

    // The same, handing each frame to sink without copying its payload.
    void push(std::span<const uint8_t> chunk, FrameSink& sink);

    // Convenience form returning a new list.
    std::vector<ParseEvent> push(std::span<const uint8_t> chunk);

    size_t buffered_len() const;

    // Bytes of storage the buffer holds (for checks that it is given back).
    size_t buffered_capacity() const;

    // The buffered bytes, oldest first (for tests and invariant checks).
    std::span<const uint8_t> buffered() const;

    // Discard everything buffered and release the storage.
    void clear();

private:
    // The unconsumed bytes, oldest first. A call scans the chunk in place
    // (or buf_ + chunk) with a read position and keeps the tail once.
    std::vector<uint8_t> buf_;
};

}  // namespace zvis::proto
