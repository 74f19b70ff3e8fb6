// Protobuf wire-format primitives: varints, keys, lengths, the output writer,
// the bounds-checked reader and the decode error with its field path.
// Knows nothing of the messages themselves.
//
// The reader and writer work on raw pointers; every read checks against the
// end of the enclosing message, every write goes into space that the caller
// sized exactly beforehand.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zvis::proto::wire {

enum WireType : uint32_t {
    VARINT = 0,
    I64 = 1,
    LEN = 2,
    SGROUP = 3,
    EGROUP = 4,
    I32 = 5,
};

constexpr uint32_t make_key(uint32_t field, WireType type) { return field << 3 | type; }

// Bytes taken by the varint of v (1..10).
inline size_t varint_size(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) / 64; }
// int32 and enumeration values are sign-extended to 64 bits on the wire.
inline uint64_t sign_extend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline size_t int32_size(int32_t v) { return varint_size(sign_extend(v)); }
constexpr size_t key_size(uint32_t field) { return field < 16 ? 1 : 2; }

// ---- encoding ----------------------------------------------------------------

// Writers into space sized beforehand: each writes at p and returns the
// position after what it wrote. Passing the position by value keeps it in a
// register (a member pointer would be reloaded after every byte stored).
inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}
inline uint8_t* put_fixed32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    return p + 4;
}
inline uint8_t* put_raw(uint8_t* p, const void* data, size_t n) {
    if (n != 0) std::memcpy(p, data, n);
    return p + n;
}

// The output buffer grows once per message, by its exact encoded size;
// returns where the new bytes start.
inline uint8_t* grow(std::vector<uint8_t>& out, size_t n) {
    const size_t old = out.size();
    out.resize(old + n);
    return out.data() + old;
}

// ---- decoding ----------------------------------------------------------------

// Everything that can go wrong while decoding; the text of each is in
// cause_text() (wire.cpp).
enum class Cause : uint8_t {
    InvalidVarint,         // truncated, longer than 10 bytes, or 10th byte > 1
    BufferUnderflow,       // a length or fixed-width value runs past the end
    InvalidKey,            // key varint above 32 bits
    InvalidWireTypeValue,  // wire type 6 or 7
    InvalidTag,            // field number 0
    WrongWireType,         // known field with another wire type than declared
    InvalidUtf8,           // string field that is not UTF-8
    UnexpectedEndGroup,    // end-group key without its start-group
    RecursionLimit,        // nesting deeper than kMaxDepth
};

// Sub-messages and skipped groups may nest this deep below the envelope.
inline constexpr int kMaxDepth = 100;

// One step of an error's field path: "Message.field".
struct Step {
    std::string_view message;
    std::string_view field;
};

// Decode state carried through one decode call: the nesting depth and, once
// something failed, the cause and the field path (innermost step first).
struct DecodeContext {
    int depth = 0;
    Cause cause = Cause::InvalidVarint;
    uint64_t value = 0;          // the offending key or wire type
    WireType expected = VARINT;  // for WrongWireType
    std::vector<Step> path;

    // Each returns false so that a failing decode step can `return ctx.fail(...)`.
    bool fail(Cause c, uint64_t v = 0, WireType exp = VARINT) {
        cause = c;
        value = v;
        expected = exp;
        return false;
    }
    // Adds a "Message.field" step while the failure unwinds.
    bool step(Step s) {
        path.push_back(s);
        return false;
    }

    // "failed to decode Protobuf message: " + path + cause.
    std::string message() const;
};

std::string_view wire_type_name(WireType type);

// A bounded view of the input: p moves forward, end is the end of the
// message being decoded (a sub-message gets its own Reader).
struct Reader {
    const uint8_t* p;
    const uint8_t* end;

    bool at_end() const { return p == end; }
    size_t remaining() const { return static_cast<size_t>(end - p); }
};

// Decodes the varint at p when at least ten bytes are readable there, so
// that no byte needs a bounds check of its own. Returns the position after
// it, or nullptr if it is malformed (continued past ten bytes, or a tenth
// byte above 1).
inline const uint8_t* decode_varint10(const uint8_t* p, uint64_t& out) {
    // Each step adds b << 7i and takes away the continuation bit of the byte
    // before it (which was added as 1 << 7i); written out, not looped, as this
    // is the inner loop of every packed list.
    uint64_t b = p[0];
    uint64_t v = b;
    if (b < 0x80) {
        out = v;
        return p + 1;
    }
    b = p[1];
    v += (b - 1) << 7;
    if (b < 0x80) {
        out = v;
        return p + 2;
    }
    b = p[2];
    v += (b - 1) << 14;
    if (b < 0x80) {
        out = v;
        return p + 3;
    }
    b = p[3];
    v += (b - 1) << 21;
    if (b < 0x80) {
        out = v;
        return p + 4;
    }
    b = p[4];
    v += (b - 1) << 28;
    if (b < 0x80) {
        out = v;
        return p + 5;
    }
    b = p[5];
    v += (b - 1) << 35;
    if (b < 0x80) {
        out = v;
        return p + 6;
    }
    b = p[6];
    v += (b - 1) << 42;
    if (b < 0x80) {
        out = v;
        return p + 7;
    }
    b = p[7];
    v += (b - 1) << 49;
    if (b < 0x80) {
        out = v;
        return p + 8;
    }
    b = p[8];
    v += (b - 1) << 56;
    if (b < 0x80) {
        out = v;
        return p + 9;
    }
    b = p[9];
    v += (b - 1) << 63;
    if (b > 1) return nullptr;
    out = v;
    return p + 10;
}

bool read_varint_slow(Reader& r, uint64_t& out);

// Reads one varint; false on a truncated or malformed one. One- and two-byte
// varints (keys, most values) are decoded inline.
[[gnu::always_inline]] inline bool read_varint(Reader& r, uint64_t& out) {
    const uint8_t* p = r.p;
    if (r.end - p >= 2) {
        if (p[0] < 0x80) {
            out = p[0];
            r.p = p + 1;
            return true;
        }
        if (p[1] < 0x80) {
            out = (p[0] & 0x7Fu) | static_cast<uint64_t>(p[1]) << 7;
            r.p = p + 2;
            return true;
        }
    } else if (p != r.end && p[0] < 0x80) {
        out = p[0];
        r.p = p + 1;
        return true;
    }
    return read_varint_slow(r, out);
}

bool read_key_slow(Reader& r, uint32_t& key, DecodeContext& ctx);

// Reads a field key and validates it (32-bit, field number > 0, wire type
// 0..5). Keys of one or two bytes (field numbers below 2048) that need no
// further checks take the inline path.
[[gnu::always_inline]] inline bool read_key(Reader& r, uint32_t& key, DecodeContext& ctx) {
    const uint8_t* p = r.p;
    if (p != r.end) {
        const uint32_t b0 = p[0];
        if (b0 < 0x80) {
            if (b0 >= 8 && (b0 & 7) <= 5) {
                key = b0;
                r.p = p + 1;
                return true;
            }
        } else if (r.end - p >= 2 && p[1] < 0x80 && p[1] != 0 && (b0 & 7) <= 5) {
            key = (b0 & 0x7F) | static_cast<uint32_t>(p[1]) << 7;
            r.p = p + 2;
            return true;
        }
    }
    return read_key_slow(r, key, ctx);
}

// Reads a length prefix and checks it against the bytes left.
[[gnu::always_inline]] inline bool read_length(Reader& r, size_t& len, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    if (v > r.remaining()) return ctx.fail(Cause::BufferUnderflow);
    len = static_cast<size_t>(v);
    return true;
}

[[gnu::always_inline]] inline bool read_u64(Reader& r, uint64_t& out, DecodeContext& ctx) {
    if (!read_varint(r, out)) return ctx.fail(Cause::InvalidVarint);
    return true;
}
// uint32, int32 and enumeration fields keep the low 32 bits of the varint.
[[gnu::always_inline]] inline bool read_u32(Reader& r, uint32_t& out, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    out = static_cast<uint32_t>(v);
    return true;
}
// A negative int32 always takes ten bytes; when ten bytes are there, the
// whole varint is decoded inline without per-byte bounds checks. The two
// common forms, one or two bytes (0 to 16383) and the ten of a negative
// value, are told apart without a branch: the sign of a sensor reading is
// as likely one as the other.
[[gnu::always_inline]] inline bool read_i32(Reader& r, int32_t& out, DecodeContext& ctx) {
    uint64_t v;
    if (r.end - r.p >= 10) {
        if constexpr (std::endian::native == std::endian::little) {
            const uint8_t* q = r.p;
            constexpr uint64_t kHigh = 0x8080808080808080;
            uint64_t w;
            std::memcpy(&w, q, 8);
            const uint32_t b0 = q[0];
            const uint32_t b1 = q[1];
            const bool ten = ((w & kHigh) == kHigh) & (q[8] >= 0x80) & (q[9] <= 1);
            const bool short_form = (b0 & b1) < 0x80;
            if (ten | short_form) {
                const uint32_t more = b0 >> 7;
                const uint32_t short_value = (b0 & 0x7F) | ((b1 << 7) & (0u - more));
                // Bytes five to nine of a negative value only carry bits above 32.
                const auto long_value = static_cast<uint32_t>((w & 0x7F) | (w >> 1 & 0x3F80) | (w >> 2 & 0x1FC000) |
                                                              (w >> 3 & 0xFE00000) | (w >> 4 & 0xF0000000));
                out = static_cast<int32_t>(ten ? long_value : short_value);
                r.p = q + (ten ? 10 : 1 + more);
                return true;
            }
        }
        const uint8_t* p = decode_varint10(r.p, v);
        if (!p) return ctx.fail(Cause::InvalidVarint);
        r.p = p;
    } else if (!read_varint(r, v)) {
        return ctx.fail(Cause::InvalidVarint);
    }
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}
[[gnu::always_inline]] inline bool read_bool(Reader& r, bool& out, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    out = v != 0;
    return true;
}
[[gnu::always_inline]] inline bool read_float(Reader& r, float& out, DecodeContext& ctx) {
    if (r.remaining() < 4) return ctx.fail(Cause::BufferUnderflow);
    const uint32_t bits = static_cast<uint32_t>(r.p[0]) | static_cast<uint32_t>(r.p[1]) << 8 |
                          static_cast<uint32_t>(r.p[2]) << 16 | static_cast<uint32_t>(r.p[3]) << 24;
    out = std::bit_cast<float>(bits);
    r.p += 4;
    return true;
}

bool read_string(Reader& r, std::string& out, DecodeContext& ctx);
bool read_bytes(Reader& r, std::vector<uint8_t>& out, DecodeContext& ctx);

// Appends a repeated int32 field: wire type LEN is the packed form, VARINT a
// single element; any other wire type is an error.
bool read_repeated_i32(Reader& r, WireType type, std::vector<int32_t>& out, DecodeContext& ctx);

// Skips the value of an unknown field according to its wire type (groups
// included, counted against the nesting limit).
bool skip_field(Reader& r, uint32_t key, DecodeContext& ctx);

}  // namespace zvis::proto::wire
