#include "protocol/stream_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "log.h"

namespace zvis::proto {

namespace {

bool is_magic(const uint8_t* p) { return std::memcmp(p, kFrameMagic, 4) == 0; }

// First position i in [1, n - 4] where the magic starts, or 0 when there is
// none. n >= 4.
size_t find_magic(const uint8_t* p, size_t n) {
    size_t i = 1;
    while (i + 4 <= n) {
        const void* hit = std::memchr(p + i, kFrameMagic[0], n - 3 - i);
        if (hit == nullptr) return 0;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
        if (is_magic(p + i)) return i;
        ++i;
    }
    return 0;
}

void drop(const uint8_t* p, size_t count, FrameSink& sink) {
    for (size_t i = 0; i < count; ++i) sink.dropped(p[i]);
}

// Turns what the parser cuts into owned events.
class EventSink final : public FrameSink {
public:
    explicit EventSink(std::vector<ParseEvent>& events) : events_(events) {}
    void frame(const FrameView& f) override {
        std::vector<uint8_t> payload(f.payload.begin(), f.payload.end());
        if (!f.crc_error)
            events_.emplace_back(FrameEvent{f.header, std::move(payload)});
        else
            events_.emplace_back(
                CrcMismatchEvent{f.header, std::move(payload), f.crc_error->expected, f.crc_error->calculated});
    }
    void dropped(uint8_t byte) override { events_.emplace_back(DroppedByteEvent{byte}); }

private:
    std::vector<ParseEvent>& events_;
};

// Cuts every complete frame out of v, handing each to sink. Returns how many
// leading bytes of v were consumed; the rest is at most one partial frame
// (or fewer than 4 bytes).
size_t scan(std::span<const uint8_t> v, FrameSink& sink) {
    size_t pos = 0;
    while (v.size() - pos >= 4) {
        const uint8_t* p = v.data() + pos;
        const size_t n = v.size() - pos;

        if (!is_magic(p)) {
            const size_t found = find_magic(p, n);
            // Without a magic, keep the last 3 bytes: they may be the start
            // of one whose rest is still in flight.
            const size_t skip = found != 0 ? found : n - 3;
            drop(p, skip, sink);
            pos += skip;
            continue;
        }
        if (n < 5) break;
        const size_t header_len = frame_header_len(p[4]);
        if (n < header_len) break;
        const size_t payload_len = static_cast<size_t>(p[6]) | (static_cast<size_t>(p[7]) << 8);
        if (payload_len > kMaxPayloadLen) {
            // An implausible length: a false frame start.
            drop(p, 1, sink);
            pos += 1;
            continue;
        }
        const size_t frame_len = header_len + payload_len + 2;
        if (n < frame_len) break;

        const std::span<const uint8_t> raw(p, frame_len);
        const auto decoded = decode_frame_view(raw);
        if (decoded) {
            const FrameView* f = &decoded.value();
            if (f->crc_error)
                log::write(
                    log::Level::Warn, log::kTargetParser, "CRC mismatch: expected=", log::Hex4{f->crc_error->expected},
                    ", calculated=", log::Hex4{f->crc_error->calculated}, ", raw_frame_hex=", log::HexBytes{raw});
            sink.frame(*f);
            pos += frame_len;
        } else {
            // Unreachable after the checks above; kept so that a decoder
            // disagreement costs one byte instead of a frame.
            drop(p, 1, sink);
            pos += 1;
        }
    }
    return pos;
}

// How many more bytes the buffered head needs before scan can decide on it
// (a frame, or bytes to drop), never so many that the buffer would exceed
// kMaxBufferLen. The buffer obeys the invariant: fewer than 4 bytes, or a
// magic followed by less than one frame.
size_t bytes_to_decide(std::span<const uint8_t> b) {
    // A few stray bytes: take a bounded piece and let scan sort it out.
    if (b.size() < 4) return StreamParser::kMaxBufferLen - b.size();
    if (b.size() < 5) return 1;
    const size_t header_len = frame_header_len(b[4]);
    if (b.size() < header_len) return header_len - b.size();
    const size_t payload_len = static_cast<size_t>(b[6]) | (static_cast<size_t>(b[7]) << 8);
    return header_len + payload_len + 2 - b.size();
}

}  // namespace

void StreamParser::push(std::span<const uint8_t> chunk, std::vector<ParseEvent>& events) {
    EventSink sink(events);
    push(chunk, sink);
}

void StreamParser::push(std::span<const uint8_t> chunk, FrameSink& sink) {
    // Finish what earlier calls left buffered, copying in only the bytes it
    // still needs; usually one step completes the partial frame.
    size_t taken = 0;
    while (!buf_.empty() && taken < chunk.size()) {
        const size_t n = std::min(bytes_to_decide(buf_), chunk.size() - taken);
        buf_.insert(buf_.end(), chunk.begin() + static_cast<std::ptrdiff_t>(taken),
                    chunk.begin() + static_cast<std::ptrdiff_t>(taken + n));
        taken += n;
        const size_t used = scan(buf_, sink);
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
    }

    // Then scan the rest of the chunk in place, whatever its length, and
    // keep only its tail: at most one partial frame, so it always fits.
    if (buf_.empty()) {
        const auto rest = chunk.subspan(taken);
        const size_t used = scan(rest, sink);
        buf_.assign(rest.begin() + static_cast<std::ptrdiff_t>(used), rest.end());
    }
    // Give back the storage of a large frame once it is done with, also when
    // the start of a small one stays behind; a buffer that grows through one
    // large frame stays above a quarter of its capacity and keeps it.
    if (buf_.capacity() > kIdleCapacity && buf_.size() < buf_.capacity() / 4) {
        if (buf_.empty())
            std::vector<uint8_t>().swap(buf_);
        else
            std::vector<uint8_t>(buf_.begin(), buf_.end()).swap(buf_);
    }
}

std::vector<ParseEvent> StreamParser::push(std::span<const uint8_t> chunk) {
    std::vector<ParseEvent> events;
    push(chunk, events);
    return events;
}

size_t StreamParser::buffered_len() const { return buf_.size(); }

std::span<const uint8_t> StreamParser::buffered() const { return buf_; }

size_t StreamParser::buffered_capacity() const { return buf_.capacity(); }

void StreamParser::clear() { std::vector<uint8_t>().swap(buf_); }

}  // namespace zvis::proto
