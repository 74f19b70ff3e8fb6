/*
 * Table-driven tests of StreamParser. Each Case lists chunks, the exact events each push must
 * return and the bytes left buffered after the last push, and run feeds the chunks to a fresh
 * parser in order. Frames are built with encode_frame from deterministic payloads, and the
 * expected events are rebuilt from header and payload so that both sides compare as ParseEvent
 * values. The tests cover chunk boundaries, resynchronisation over garbage and false headers,
 * header length by version, checksum mismatches, chunks larger than the buffer, buffer capacity
 * release, clear, and appending to a caller's event list.
 */
#include "protocol/stream_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "common/frames.h"

namespace zvis::proto {
namespace {

using test::Bytes;
using test::cat;

// Copies the half-open range [from, to).
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15, and so on. Different seeds give
// different payloads.
Bytes payload(size_t n, uint8_t seed = 1) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

// For good() to compare equal, this must match the header the parser reports for a frame built by
// frame(). In version 2 that means src 1, dst 2 and reserved 0 from a default FrameHeader.
FrameHeader header(uint8_t version, size_t payload_len) {
    FrameHeader h;
    h.version = version;
    h.payload_len = static_cast<uint16_t>(payload_len);
    if (version == 2) {
        h.src_id = 1;
        h.dst_id = 2;
        h.reserved = 0;
    }
    return h;
}

// Only the version is set; encode_frame supplies the length and checksum, and a failure is
// recorded without stopping the test.
Bytes frame(const Bytes& p, uint8_t version = 2) {
    Bytes out;
    FrameHeader h;
    h.version = version;
    EXPECT_TRUE(encode_frame(p, h, out));
    return out;
}

// The event the parser must emit for a frame built by frame(p, version).
ParseEvent good(const Bytes& p, uint8_t version = 2) { return FrameEvent{header(version, p.size()), p}; }
ParseEvent dropped(uint8_t b) { return DroppedByteEvent{b}; }
// One DroppedByteEvent per byte, in stream order, the way the parser reports garbage.
std::vector<ParseEvent> dropped_all(const Bytes& b) {
    std::vector<ParseEvent> out;
    for (uint8_t x : b) out.push_back(dropped(x));
    return out;
}

std::vector<ParseEvent> cat_events(std::vector<ParseEvent> a, const std::vector<ParseEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Renders events readably for failure messages. Anything that is not a frame, mismatch or dropped
// byte is taken to be an overflow.
std::string describe(const ParseEvent& e) {
    if (auto* f = std::get_if<FrameEvent>(&e))
        return "Frame(v" + std::to_string(f->header.version) + ", " + std::to_string(f->payload.size()) + " bytes)";
    if (auto* c = std::get_if<CrcMismatchEvent>(&e))
        return "CrcMismatch(" + std::to_string(c->expected) + "/" + std::to_string(c->calculated) + ")";
    if (auto* d = std::get_if<DroppedByteEvent>(&e)) return "Dropped(" + std::to_string(d->byte) + ")";
    const auto& o = std::get<BufferOverflowEvent>(e);
    return "Overflow(" + std::to_string(o.buffer_len) + "," + std::to_string(o.incoming_len) + "," +
           std::to_string(o.max_len) + ")";
}

std::string describe(const std::vector<ParseEvent>& events) {
    std::string s;
    for (const auto& e : events) s += describe(e) + " ";
    return s;
}

struct Case {
    std::string name;
    std::vector<Bytes> chunks;
    std::vector<std::vector<ParseEvent>> events;  // one list per chunk
    Bytes buffered_after;                         // after the last chunk
};

// A fresh parser per case. Each push's events are compared separately, then the leftover bytes and
// buffered_len are checked after the last push.
void run(const Case& c) {
    ASSERT_EQ(c.chunks.size(), c.events.size()) << c.name;
    StreamParser parser;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        // The one-argument push returns the events of this call.
        const auto got = parser.push(c.chunks[i]);
        EXPECT_EQ(got, c.events[i]) << c.name << ", chunk " << i << ": got " << describe(got) << " want "
                                    << describe(c.events[i]);
    }
    const auto left = parser.buffered();
    EXPECT_EQ(Bytes(left.begin(), left.end()), c.buffered_after) << c.name;
    EXPECT_EQ(parser.buffered_len(), c.buffered_after.size()) << c.name;
}

// Payloads of 5 and 12 bytes. As version-2 frames with an 11-byte header and a 2-byte checksum,
// kFrameA is 18 bytes and kFrameB is 25.
const Bytes kA = payload(5, 1);
const Bytes kB = payload(12, 2);
const Bytes kFrameA = frame(kA);
const Bytes kFrameB = frame(kB);

TEST(StreamParser, ChunkingAndFraming) {
    std::vector<Case> cases;
    cases.push_back({"empty chunk", {{}}, {{}}, {}});
    // Seven bytes are less than a header, so they stay buffered, and an empty push leaves them
    // untouched.
    cases.push_back({"empty chunk keeps a partial frame", {slice(kFrameA, 0, 7), {}}, {{}, {}}, slice(kFrameA, 0, 7)});
    {
        // Only the push of the final byte completes the frame; every earlier push returns nothing.
        Case c{"one byte per call", {}, {}, {}};
        for (size_t i = 0; i < kFrameA.size(); ++i) {
            c.chunks.push_back({kFrameA[i]});
            c.events.push_back({});
        }
        c.events.back() = {good(kA)};
        cases.push_back(c);
    }
    cases.push_back({"two frames in one chunk", {cat({kFrameA, kFrameB})}, {{good(kA), good(kB)}}, {}});
    // Nine bytes of kFrameB fall short of its 11-byte header, so they stay buffered.
    cases.push_back(
        {"frame then half of another", {cat({kFrameA, slice(kFrameB, 0, 9)})}, {{good(kA)}}, slice(kFrameB, 0, 9)});
    cases.push_back(
        {"second half completes the frame, tail of the next stays",
         {cat({kFrameA, slice(kFrameB, 0, 9)}), cat({slice(kFrameB, 9, kFrameB.size()), slice(kFrameA, 0, 3)})},
         {{good(kA)}, {good(kB)}},
         slice(kFrameA, 0, 3)});
    cases.push_back({"empty payload frame", {frame({})}, {{good({})}}, {}});
    for (const auto& c : cases) run(c);
}

TEST(StreamParser, Resynchronisation) {
    std::vector<Case> cases;
    {
        // Each garbage byte is reported as its own drop, ahead of the frame.
        auto ev = dropped_all({0x01, 0xFF, 0x5A});
        ev.push_back(good(kA));
        cases.push_back({"three garbage bytes then a frame", {cat({{0x01, 0xFF, 0x5A}, kFrameA})}, {ev}, {}});
    }
    {
        auto second = dropped_all({0x11, 0x22});
        second.push_back(good(kA));
        // Two bytes could still begin a magic, so they wait and are dropped only when the next
        // chunk shows they do not.
        cases.push_back({"short non-magic chunk waits for the next one", {{0x11, 0x22}, kFrameA}, {{}, second}, {}});
    }
    {
        const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The last three bytes could be the first three of a magic cut between chunks, so they
        // stay buffered.
        cases.push_back(
            {"ten bytes without magic keep the last three", {ten}, {dropped_all(slice(ten, 0, 7))}, {8, 9, 10}});
    }
    {
        // A magic cut after its third byte survives until its rest arrives.
        const Bytes garbage = {0x00, 0x5A, 0x56, 0x5A, 0x5A, 0x56, 0x52};
        // The last three garbage bytes begin the magic, and the next chunk carries kFrameA from
        // its fourth byte on.
        cases.push_back({"magic split across chunks",
                         {garbage, slice(kFrameA, 3, kFrameA.size())},
                         {dropped_all({0x00, 0x5A, 0x56, 0x5A}), {good(kA)}},
                         {}});
    }
    {
        // A false start "ZV" right before the real magic.
        auto ev = dropped_all({0x5A, 0x56});
        ev.push_back(good(kB));
        cases.push_back({"partial magic before a real one", {cat({{0x5A, 0x56}, kFrameB})}, {ev}, {}});
    }
    {
        // Length field 16385: the first magic byte is dropped, then the
        // rest of the false header up to the next magic.
        Bytes bogus = {0x5A, 0x56, 0x52, 0x4B, 0x01, 0x21, 0x01, 0x40, 0xAA, 0xBB};
        // After the false start, scanning resumes one byte further on and finds no magic until
        // kFrameA, so all ten bytes are dropped one by one.
        auto ev = dropped_all(bogus);
        ev.push_back(good(kA));
        cases.push_back({"payload length 16385 is a false start", {cat({bogus, kFrameA})}, {ev}, {}});
    }
    {
        // Length 0xFFFF with only the header present: decided as soon as
        // the header is complete, not after waiting for 64 KiB.
        Bytes bogus = {0x5A, 0x56, 0x52, 0x4B, 0x07, 0x21, 0xFF, 0xFF};
        // A version other than 2 has an 8-byte header, so these 8 bytes complete it. The first
        // five are dropped, and the last three stay as a possible magic start.
        cases.push_back({"payload length 65535 dropped without waiting",
                         {bogus},
                         {dropped_all(slice(bogus, 0, 5))},
                         slice(bogus, 5, 8)});
    }
    {
        // 16384 is still a valid length: the parser waits for the rest.
        Bytes hdr = {0x5A, 0x56, 0x52, 0x4B, 0x01, 0x21, 0x00, 0x40};
        // 16384 is the largest accepted length, so the whole header stays buffered awaiting the
        // payload.
        cases.push_back({"payload length 16384 waits", {hdr}, {{}}, hdr});
    }
    {
        // Incomplete header: 5 bytes of a version-2 frame, then 10 of an
        // 11-byte header: nothing is decided yet.
        cases.push_back({"incomplete header waits",
                         {slice(kFrameA, 0, 5), slice(kFrameA, 5, 10)},
                         {{}, {}},
                         slice(kFrameA, 0, 10)});
    }
    for (const auto& c : cases) run(c);
}

TEST(StreamParser, VersionSelectsHeaderLength) {
    for (int v : {0, 1, 2, 3, 4, 127, 255}) {
        const auto version = static_cast<uint8_t>(v);
        const Bytes f = frame(kB, version);
        // Version 2 adds an 11-byte header and a 2-byte checksum; every other version adds an
        // 8-byte header and the checksum.
        EXPECT_EQ(f.size(), kB.size() + (version == 2 ? 13u : 10u));
        // Followed by another frame, so a wrong header length would shift
        // the second one out of place.
        run({"version " + std::to_string(v), {cat({f, kFrameA})}, {{good(kB, version), good(kA)}}, {}});
    }
}

TEST(StreamParser, ChecksumMismatch) {
    Bytes bad = kFrameB;
    // Offset 12 is the second payload byte, since a version-2 payload starts at offset 11.
    bad[12] ^= 0x40;  // a payload byte
    const Bytes bad_payload = slice(bad, 11, 11 + kB.size());
    // The stored checksum is the last two bytes, read little-endian.
    const uint16_t stored = static_cast<uint16_t>(bad[bad.size() - 2] | (bad[bad.size() - 1] << 8));
    const uint16_t computed = crc16(slice(bad, 0, bad.size() - 2));
    ASSERT_NE(stored, computed);
    const ParseEvent mismatch = CrcMismatchEvent{header(2, kB.size()), bad_payload, stored, computed};

    // A corrupted frame that carries a complete valid frame in its payload:
    // its bytes are consumed, never rescanned.
    Bytes outer = frame(cat({kFrameA, {0x00}}));
    outer[outer.size() - 1] ^= 0xFF;
    const uint16_t outer_stored = static_cast<uint16_t>(outer[outer.size() - 2] | (outer[outer.size() - 1] << 8));
    const ParseEvent outer_mismatch = CrcMismatchEvent{header(2, kFrameA.size() + 1), cat({kFrameA, {0x00}}),
                                                       outer_stored, crc16(slice(outer, 0, outer.size() - 2))};

    std::vector<Case> cases;
    cases.push_back({"bad checksum then a good frame", {cat({bad, kFrameA})}, {{mismatch, good(kA)}}, {}});
    cases.push_back(
        {"bad checksum split over calls", {slice(bad, 0, 20), slice(bad, 20, bad.size())}, {{}, {mismatch}}, {}});
    // The inner kFrameA leaves with the outer mismatch and never as a frame of its own; the next
    // event is kB.
    cases.push_back({"embedded frame not rescanned", {cat({outer, kFrameB})}, {{outer_mismatch, good(kB)}}, {}});
    for (const auto& c : cases) run(c);
}

// Chunks of any size are scanned in pieces, so nothing is lost to the
// buffer bound, and every legal frame fits, up to the largest one.
TEST(StreamParser, LargeChunksAndLargestFrames) {
    // 11-byte header + 16384-byte payload + 2-byte checksum = 16397, the size of the largest
    // long-header frame.
    ASSERT_EQ(StreamParser::kMaxBufferLen, 11 + kMaxPayloadLen + 2);
    ASSERT_EQ(StreamParser::kMaxBufferLen, 16397u);

    const Bytes big_payload = payload(kMaxPayloadLen, 3);
    // 8 + 16384 + 2 = 16394 bytes.
    const Bytes big = frame(big_payload, 1);  // short header: 16394 bytes
    const Bytes head = slice(big, 0, 16000);

    // Many small frames in one chunk far longer than the buffer.
    Bytes many;
    std::vector<ParseEvent> many_events;
    // Grows past 4 * 16397 = 65588 bytes, whole frame pairs at a time.
    while (many.size() <= 4 * StreamParser::kMaxBufferLen) {
        many.insert(many.end(), kFrameA.begin(), kFrameA.end());
        many.insert(many.end(), kFrameB.begin(), kFrameB.end());
        many_events.push_back(good(kA));
        many_events.push_back(good(kB));
    }

    std::vector<Case> cases;
    cases.push_back({"16000 + 394 completes a short-header frame of the largest payload",
                     {head, slice(big, 16000, big.size())},
                     {{}, {good(big_payload, 1)}},
                     {}});
    cases.push_back({"16000 buffered + a chunk with the rest and more frames",
                     {head, cat({slice(big, 16000, big.size()), kFrameA, slice(kFrameB, 0, 5)})},
                     {{}, {good(big_payload, 1), good(kA)}},
                     slice(kFrameB, 0, 5)});
    cases.push_back({"one chunk of frames four times the buffer", {many}, {many_events}, {}});
    cases.push_back({"stray bytes buffered, then a huge chunk of frames",
                     {{0x01, 0x02}, cat({many, slice(kFrameA, 0, 4)})},
                     {{}, cat_events(dropped_all({0x01, 0x02}), many_events)},
                     slice(kFrameA, 0, 4)});
    // Payloads of 16382 to 16384 give long-header frames of 16395 to 16397 bytes. Splitting at
    // 16394 leaves 1 to 3 bytes for the second push.
    for (size_t len : {size_t{16382}, size_t{16383}, size_t{16384}}) {
        const Bytes p = payload(len, 9);
        const Bytes f = frame(p, 2);
        const std::string n = "long-header frame, payload " + std::to_string(len);
        cases.push_back({n + " in one chunk", {f}, {{good(p)}}, {}});
        cases.push_back({n + " in two", {slice(f, 0, 16394), slice(f, 16394, f.size())}, {{}, {good(p)}}, {}});
        cases.push_back(
            {n + " inside a long chunk", {cat({kFrameA, f, kFrameB})}, {{good(kA), good(p), good(kB)}}, {}});
    }
    for (const auto& c : cases) run(c);

    // Byte by byte, the largest frame still completes.
    const Bytes largest = frame(payload(kMaxPayloadLen, 5), 2);
    ASSERT_EQ(largest.size(), 16397u);
    StreamParser parser;
    size_t delivered = 0;
    // Pushing one byte at a time, only the last byte may produce an event, and the buffered length
    // must never exceed the bound.
    for (size_t i = 0; i < largest.size(); ++i) {
        const auto events = parser.push(std::span<const uint8_t>(&largest[i], 1));
        ASSERT_EQ(events.size(), i + 1 == largest.size() ? 1u : 0u) << "byte " << i;
        delivered += events.size();
        EXPECT_LE(parser.buffered_len(), StreamParser::kMaxBufferLen);
    }
    EXPECT_EQ(delivered, 1u);
}

// The buffer stays bounded while a huge chunk is scanned, and its storage is
// given back once a large frame is done, so an idle device holds no peak capacity.
TEST(StreamParser, StorageBoundedAndReleased) {
    const Bytes largest = frame(payload(kMaxPayloadLen, 5), 2);
    Bytes huge;
    while (huge.size() < 64 * 1024) huge.insert(huge.end(), kFrameB.begin(), kFrameB.end());

    struct Step {
        std::string name;
        std::vector<Bytes> chunks;
        size_t max_capacity_after;
    };
    const std::vector<Step> steps = {
        {"huge chunk after stray bytes", {{0x11, 0x22, 0x33}, huge}, StreamParser::kMaxBufferLen},
        {"huge chunk ending in a partial largest frame",
         {cat({huge, slice(largest, 0, 16000)})},
         StreamParser::kMaxBufferLen},
        {"a largest frame completed in pieces",
         {slice(largest, 0, 9000), slice(largest, 9000, largest.size())},
         StreamParser::kIdleCapacity},
        {"a large partial frame completed with following frames",
         {slice(largest, 0, 16000), cat({slice(largest, 16000, largest.size()), kFrameA})},
         StreamParser::kIdleCapacity},
        {"a large frame completed, the start of a small one left",
         {slice(largest, 0, 16000), cat({slice(largest, 16000, largest.size()), slice(kFrameA, 0, 5)})},
         StreamParser::kIdleCapacity},
        {"a largest frame with a bad checksum completed in pieces",
         {slice(largest, 0, 12000), cat({slice(largest, 12000, largest.size() - 1), {0x00}})},
         StreamParser::kIdleCapacity},
    };
    // Each step uses a fresh parser. Capacity may reach the bound while data is pending, but an
    // empty buffer must shrink to at most kIdleCapacity.
    for (const auto& s : steps) {
        StreamParser parser;
        for (const auto& c : s.chunks) {
            parser.push(c);
            EXPECT_LE(parser.buffered_capacity(), StreamParser::kMaxBufferLen) << s.name;
        }
        if (parser.buffered_len() == 0) {
            EXPECT_LE(parser.buffered_capacity(), StreamParser::kIdleCapacity) << s.name;
        }
        EXPECT_LE(parser.buffered_capacity(), s.max_capacity_after) << s.name;
    }
}

TEST(StreamParser, ClearDropsPartialFrame) {
    StreamParser parser;
    // Six bytes of a header are buffered and nothing is emitted yet.
    EXPECT_TRUE(parser.push(slice(kFrameA, 0, 6)).empty());
    parser.clear();
    EXPECT_EQ(parser.buffered_len(), 0u);
    // The rest no longer starts with the magic: it is garbage now.
    const Bytes rest = slice(kFrameA, 6, kFrameA.size());
    // All but the last three bytes are dropped; those three stay as a possible magic start.
    auto expected = dropped_all(slice(rest, 0, rest.size() - 3));
    EXPECT_EQ(parser.push(rest), expected);
    EXPECT_EQ(parser.buffered_len(), 3u);
}

TEST(StreamParser, AppendsToCallersList) {
    StreamParser parser;
    std::vector<ParseEvent> events{dropped(0x77)};
    // The parser appends after the entry already there rather than clearing the list.
    parser.push(cat({kFrameA, kFrameB}), events);
    EXPECT_EQ(events, (std::vector<ParseEvent>{dropped(0x77), good(kA), good(kB)}));
}

}  // namespace
}  // namespace zvis::proto
