/*
 * Builds and parses frames. encode_frame appends magic, header, payload and a little-endian CRC to
 * a buffer. decode_frame_view checks one received candidate and splits it without copying, and
 * decode_frame copies the payload out. A checksum mismatch does not fail decoding; it is reported
 * alongside the parsed frame.
 */
#include "protocol/frame.h"

#include <array>
#include <cstring>

namespace zvis::proto {

namespace {

// Slicing tables: kCrc16Tables[0] is the usual byte table (entry i is the
// reflected remainder of byte i); table k advances a byte through k more
// zero bytes, so a block of kSlices input bytes costs kSlices independent
// lookups instead of a serial chain of shifts.
constexpr size_t kSlices = 16;
using Crc16Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Crc16Tables make_crc16_tables() {
    Crc16Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : static_cast<uint16_t>(r >> 1);
        t[0][i] = r;
    }
    // Table k passes table k-1's remainder through one more zero byte, so t[k][b] is byte b
    // followed by k zero bytes.
    for (size_t k = 1; k < kSlices; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}

constexpr Crc16Tables kCrc16Tables = make_crc16_tables();

void append_hex4(std::string& s, uint16_t v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    s += "0x";
    for (int shift = 12; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
}

// Advances crc over the K bytes at p with one lookup per byte.
template <size_t K>
uint16_t crc16_block(uint16_t crc, const uint8_t* p) {
    const auto& t = kCrc16Tables;
    // Only the first two bytes mix with the 16-bit crc: its low byte with p[0] and its high byte
    // with p[1]. Byte i has K-1-i bytes after it in the block, so it reads table K-1-i.
    uint16_t x = static_cast<uint16_t>(t[K - 1][(crc & 0xFF) ^ p[0]] ^ t[K - 2][(crc >> 8) ^ p[1]]);
    for (size_t i = 2; i < K; ++i) x ^= t[K - 1 - i][p[i]];
    return x;
}

}  // namespace

uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    // Example: 30 bytes take one 16-byte block, then an 8-byte block and a 4-byte block, and the
    // last 2 bytes one at a time.
    for (; n >= kSlices; n -= kSlices, p += kSlices) crc = crc16_block<kSlices>(crc, p);
    // The tail in blocks too: a frame rarely ends on a multiple of 16.
    if (n >= 8) {
        crc = crc16_block<8>(crc, p);
        n -= 8;
        p += 8;
    }
    if (n >= 4) {
        crc = crc16_block<4>(crc, p);
        n -= 4;
        p += 4;
    }
    for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Tables[0][(crc ^ *p) & 0xFF]);
    return crc;
}

std::string FrameError::to_string() const {
    switch (kind) {
        case Kind::InvalidLength: return "invalid frame length: " + std::to_string(length);
        case Kind::PayloadTooLarge:
            return "payload too large: " + std::to_string(length) + " > " + std::to_string(limit);
        case Kind::InvalidMagic: return "invalid magic bytes";
        case Kind::InvalidCrc: {
            std::string s = "invalid crc16: expected ";
            append_hex4(s, expected);
            s += ", calculated ";
            append_hex4(s, calculated);
            return s;
        }
    }
    return {};
}

Result<void, FrameError> encode_frame(std::span<const uint8_t> payload, const FrameHeader& header,
                                      std::vector<uint8_t>& out) {
    // The size is checked before out grows, which is why a failure leaves out untouched; 16384
    // also fits in the two length bytes.
    if (payload.size() > kMaxPayloadLen)
        return fail(FrameError{FrameError::Kind::PayloadTooLarge, payload.size(), kMaxPayloadLen, 0, 0});
    const size_t header_len = frame_header_len(header.version);
    const size_t start = out.size();
    // A single resize makes room for the header, the payload and the two CRC bytes after what out
    // already holds. Example: version 2 with 5 payload bytes adds 18 bytes.
    out.resize(start + header_len + payload.size() + 2);
    uint8_t* p = out.data() + start;
    std::memcpy(p, kFrameMagic, 4);
    p[4] = header.version;
    p[5] = header.frame_type;
    p[6] = static_cast<uint8_t>(payload.size() & 0xFF);
    p[7] = static_cast<uint8_t>(payload.size() >> 8);
    // Only version 2 carries the addressing bytes. For other versions, src_id, dst_id and reserved
    // are not written even when they are set.
    if (header_len == 11) {
        p[8] = header.src_id.value_or(kHostSourceId);
        p[9] = header.dst_id.value_or(kDefaultDestId);
        p[10] = header.reserved.value_or(0);
    }
    // Skipped when the payload is empty, because the span's data pointer may then be null, and
    // memcpy with a null pointer is undefined even for zero bytes.
    if (!payload.empty()) std::memcpy(p + header_len, payload.data(), payload.size());
    const size_t body = header_len + payload.size();
    const uint16_t crc = crc16({p, body});
    p[body] = static_cast<uint8_t>(crc & 0xFF);
    p[body + 1] = static_cast<uint8_t>(crc >> 8);
    return {};
}

Result<FrameView, FrameError> decode_frame_view(std::span<const uint8_t> c) {
    const size_t n = c.size();
    // The shortest frame is 10 bytes: an 8-byte header, no payload and the CRC. This check also
    // makes bytes 4 to 7 readable before they are parsed.
    if (n <= 9) return fail(FrameError{FrameError::Kind::InvalidLength, n});
    if (std::memcmp(c.data(), kFrameMagic, 4) != 0) return fail(FrameError{FrameError::Kind::InvalidMagic});
    const size_t payload_len = static_cast<size_t>(c[6]) | (static_cast<size_t>(c[7]) << 8);
    if (payload_len > kMaxPayloadLen)
        return fail(FrameError{FrameError::Kind::PayloadTooLarge, payload_len, kMaxPayloadLen});
    const size_t header_len = frame_header_len(c[4]);
    // A version-2 frame needs 11 + payload + 2 bytes, so a 10-byte candidate that passed the first
    // check fails here.
    if (n != header_len + payload_len + 2) return fail(FrameError{FrameError::Kind::InvalidLength, n});

    FrameView f;
    f.header.version = c[4];
    f.header.frame_type = c[5];
    f.header.payload_len = static_cast<uint16_t>(payload_len);
    if (header_len == 11) {
        f.header.src_id = c[8];
        f.header.dst_id = c[9];
        f.header.reserved = c[10];
    }
    f.payload = c.subspan(header_len, payload_len);
    const uint16_t expected = static_cast<uint16_t>(c[n - 2] | (c[n - 1] << 8));
    const uint16_t calculated = crc16(c.first(n - 2));
    // A mismatch is recorded rather than returned as a failure, so the caller still gets the
    // header and payload and decides what to do.
    if (expected != calculated)
        f.crc_error = FrameError{FrameError::Kind::InvalidCrc, 0, kMaxPayloadLen, expected, calculated};
    return f;
}

Result<DecodedFrame, FrameError> decode_frame(std::span<const uint8_t> c) {
    auto v = decode_frame_view(c);
    if (!v) return fail(v.error());
    const FrameView& f = v.value();
    return DecodedFrame{f.header, {f.payload.begin(), f.payload.end()}, f.crc_error};
}

}  // namespace zvis::proto
