// Cuts the byte stream of one device into frames: accumulates chunks,
// resynchronises on the frame magic after garbage, and keeps at most
// kMaxBufferLen bytes.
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

// A chunk that would have made the buffer exceed max_len: the buffered bytes
// and the chunk were both discarded.
struct BufferOverflowEvent {
    uint64_t buffer_len = 0;
    uint64_t incoming_len = 0;
    uint64_t max_len = 0;
    bool operator==(const BufferOverflowEvent&) const = default;
};

using ParseEvent = std::variant<FrameEvent, CrcMismatchEvent, DroppedByteEvent, BufferOverflowEvent>;

// One owner (the device's receive slot, a Python StreamParser, a tool); not
// thread-safe: callers that share one serialise every call.
class StreamParser {
public:
    // 8-byte header + largest payload + checksum.
    static constexpr size_t kMaxBufferLen = 16394;

    // Appends the chunk and appends to events, in stream order, everything
    // it completes. Never fails. Logs a warning for each checksum mismatch.
    void push(std::span<const uint8_t> chunk, std::vector<ParseEvent>& events);

    // Convenience form returning a new list.
    std::vector<ParseEvent> push(std::span<const uint8_t> chunk);

    size_t buffered_len() const;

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
