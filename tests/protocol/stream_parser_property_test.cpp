// Random streams of valid frames, checksum-corrupted frames and garbage,
// cut at random chunk boundaries. Every pushed byte must be accounted for
// exactly once, every valid frame must come out once and in order, whatever
// the chunk sizes, and the buffer invariant must hold after every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "protocol/stream_parser.h"
#include "stream_accounting.h"

namespace zvis::proto {
namespace {

using Bytes = std::vector<uint8_t>;

struct Item {
    size_t offset;
    size_t len;
    bool crc_ok;
};

// A stream and the frames in it. Frames contain no magic other than their
// own, and garbage contains none at all except deliberate false headers
// (whose length field is implausible), so that no false frame can swallow
// a real one.
struct Stream {
    Bytes bytes;
    std::vector<Item> frames;
};

bool magic_at(const Bytes& b, size_t i) { return i + 4 <= b.size() && std::memcmp(&b[i], kFrameMagic, 4) == 0; }

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    size_t uniform(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
    uint8_t any_byte() { return static_cast<uint8_t>(uniform(0, 255)); }
    bool chance(int percent) { return uniform(0, 99) < static_cast<size_t>(percent); }

    Stream stream(size_t items) {
        Stream s;
        for (size_t i = 0; i < items; ++i) {
            const size_t kind = uniform(0, 9);
            if (kind < 6)
                add_frame(s, true);
            else if (kind < 7)
                add_frame(s, false);
            else if (kind < 8)
                add_false_header(s);
            else
                add_garbage(s);
        }
        return s;
    }

    std::vector<size_t> chunk_sizes(size_t total) {
        std::vector<size_t> sizes;
        for (size_t done = 0; done < total;) {
            size_t n;
            const size_t pick = uniform(0, 99);
            if (pick < 5)
                n = 0;
            else if (pick < 70)
                n = uniform(1, 64);
            else if (pick < 95)
                n = uniform(65, 700);
            else if (pick < 99)
                n = uniform(701, 6000);
            else
                n = uniform(16395, 20000);
            n = std::min(n, total - done);
            sizes.push_back(n);
            done += n;
        }
        return sizes;
    }

private:
    void add_frame(Stream& s, bool crc_ok) {
        const uint8_t version = chance(80) ? 2 : std::array<uint8_t, 4>{0, 1, 3, 255}[uniform(0, 3)];
        const size_t len = chance(3) ? uniform(2000, kMaxPayloadLen) : uniform(0, 200);
        Bytes frame;
        do {
            Bytes payload(len);
            for (auto& b : payload) b = any_byte();
            FrameHeader h;
            h.version = version;
            h.frame_type = any_byte();
            if (version == 2) {
                h.src_id = any_byte();
                h.dst_id = any_byte();
                h.reserved = any_byte();
            }
            frame.clear();
            if (!encode_frame(payload, h, frame)) std::abort();
            if (!crc_ok) frame[frame.size() - 1 - uniform(0, 1)] ^= static_cast<uint8_t>(1u << uniform(0, 7));
        } while (has_inner_magic(frame));
        s.frames.push_back({s.bytes.size(), frame.size(), crc_ok});
        s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
    }

    // Magic, a version, a type and a length field above the limit.
    void add_false_header(Stream& s) {
        Bytes h(kFrameMagic, kFrameMagic + 4);
        h.push_back(chance(50) ? 2 : 1);
        h.push_back(0x21);
        const uint16_t len = static_cast<uint16_t>(uniform(kMaxPayloadLen + 1, 0xFFFF));
        h.push_back(static_cast<uint8_t>(len & 0xFF));
        h.push_back(static_cast<uint8_t>(len >> 8));
        if (has_inner_magic(h)) return;
        s.bytes.insert(s.bytes.end(), h.begin(), h.end());
    }

    // Random bytes rich in magic fragments, never a whole magic.
    void add_garbage(Stream& s) {
        const size_t n = uniform(1, 40);
        const size_t from = s.bytes.size();
        for (size_t i = 0; i < n; ++i) s.bytes.push_back(chance(50) ? kFrameMagic[uniform(0, 3)] : any_byte());
        // Break any magic that ends inside the new bytes.
        for (size_t i = from >= 3 ? from - 3 : 0; i + 4 <= s.bytes.size(); ++i)
            if (magic_at(s.bytes, i)) s.bytes[std::max(i + 3, from)] = 0x00;
    }

    static bool has_inner_magic(const Bytes& b) {
        for (size_t i = 1; i + 4 <= b.size(); ++i)
            if (magic_at(b, i)) return true;
        return false;
    }

    std::mt19937 rng_;
};

TEST(StreamParserProperty, EveryByteAccountedEveryFrameOnceInOrder) {
    size_t frames_seen = 0, large_chunks_seen = 0, dropped_seen = 0;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Generator gen(seed);
        const Stream s = gen.stream(gen.uniform(1, 250));
        StreamParser parser;
        testing::StreamAccountant accountant;
        std::vector<ParseEvent> events;
        size_t at = 0;
        for (size_t n : gen.chunk_sizes(s.bytes.size())) {
            events.clear();
            const std::span<const uint8_t> chunk(s.bytes.data() + at, n);
            parser.push(chunk, events);
            at += n;
            large_chunks_seen += n > StreamParser::kMaxBufferLen;
            const std::string err = accountant.on_push(chunk, events, parser.buffered());
            ASSERT_EQ(err, "") << "after " << at << " of " << s.bytes.size() << " bytes";
            for (const auto& e : events) dropped_seen += std::holds_alternative<DroppedByteEvent>(e);
        }

        // Frames that lie wholly in the accounted part.
        std::vector<testing::StreamAccountant::Emitted> expected;
        for (const auto& f : s.frames)
            if (f.offset + f.len <= accountant.consumed()) expected.push_back({f.offset, f.crc_ok});
        // Streams end on whole items, so at most a trailing false header
        // (shorter than a long header) or a few stray bytes stay buffered.
        EXPECT_LT(s.bytes.size() - accountant.consumed(), 11u);
        const auto& got = accountant.emitted();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, expected[i].offset) << "frame " << i;
            EXPECT_EQ(got[i].crc_ok, expected[i].crc_ok) << "frame " << i;
        }
        frames_seen += got.size();
    }
    // The generator must actually reach the interesting states.
    EXPECT_GT(frames_seen, 1000u);
    EXPECT_GT(large_chunks_seen, 10u);
    EXPECT_GT(dropped_seen, 1000u);
}

}  // namespace
}  // namespace zvis::proto
