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
inline size_t varint_size(uint64_t v) {
    return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) / 64;
}
// int32 and enumeration values are sign-extended to 64 bits on the wire.
inline uint64_t sign_extend(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
inline size_t int32_size(int32_t v) { return varint_size(sign_extend(v)); }
constexpr size_t key_size(uint32_t field) { return field < 16 ? 1 : 2; }

// ---- encoding ----------------------------------------------------------------

// Appends to a byte vector: the constructor grows it once by the exact number
// of bytes about to be written; the writes themselves are unchecked.
class Writer {
public:
    Writer(std::vector<uint8_t>& out, size_t size) {
        const size_t old = out.size();
        out.resize(old + size);
        p_ = out.data() + old;
        end_ = p_ + size;
    }

    // True once exactly the announced number of bytes has been written.
    bool complete() const { return p_ == end_; }

    void varint(uint64_t v) {
        while (v >= 0x80) {
            *p_++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p_++ = static_cast<uint8_t>(v);
    }
    void fixed32(uint32_t v) {
        p_[0] = static_cast<uint8_t>(v);
        p_[1] = static_cast<uint8_t>(v >> 8);
        p_[2] = static_cast<uint8_t>(v >> 16);
        p_[3] = static_cast<uint8_t>(v >> 24);
        p_ += 4;
    }
    void raw(const void* data, size_t n) {
        if (n != 0) std::memcpy(p_, data, n);
        p_ += n;
    }

private:
    uint8_t* p_ = nullptr;
    uint8_t* end_ = nullptr;
};

// ---- decoding ----------------------------------------------------------------

// Everything that can go wrong while decoding; the text of each is in
// cause_text() (wire.cpp).
enum class Cause : uint8_t {
    InvalidVarint,        // truncated, longer than 10 bytes, or 10th byte > 1
    BufferUnderflow,      // a length or fixed-width value runs past the end
    InvalidKey,           // key varint above 32 bits
    InvalidWireTypeValue, // wire type 6 or 7
    InvalidTag,           // field number 0
    WrongWireType,        // known field with another wire type than declared
    InvalidUtf8,          // string field that is not UTF-8
    UnexpectedEndGroup,   // end-group key without its start-group
    RecursionLimit,       // nesting deeper than kMaxDepth
};

// Sub-messages and skipped groups may nest this deep below the envelope.
inline constexpr int kMaxDepth = 100;

// Decode state carried through one decode call: the nesting depth and, once
// something failed, the cause and the field path (innermost step first).
struct DecodeContext {
    int depth = 0;
    Cause cause = Cause::InvalidVarint;
    uint64_t value = 0;          // the offending key or wire type
    WireType expected = VARINT;  // for WrongWireType
    std::vector<const char*> path;

    // Each returns false so that a failing decode step can `return ctx.fail(...)`.
    bool fail(Cause c, uint64_t v = 0, WireType exp = VARINT) {
        cause = c;
        value = v;
        expected = exp;
        return false;
    }
    // Adds a "Message.field" step while the failure unwinds.
    bool step(const char* message_dot_field) {
        path.push_back(message_dot_field);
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

bool read_varint_slow(Reader& r, uint64_t& out);

// Reads one varint; false on a truncated or malformed one.
inline bool read_varint(Reader& r, uint64_t& out) {
    if (r.p != r.end && *r.p < 0x80) {
        out = *r.p++;
        return true;
    }
    return read_varint_slow(r, out);
}

bool read_key_slow(Reader& r, uint32_t& key, DecodeContext& ctx);

// Reads a field key and validates it (32-bit, field number > 0, wire type
// 0..5). The one-byte form is the common case and checked inline.
inline bool read_key(Reader& r, uint32_t& key, DecodeContext& ctx) {
    if (r.p != r.end) {
        const uint8_t b = *r.p;
        if (b < 0x80 && b >= 8 && (b & 7) <= 5) {
            key = b;
            ++r.p;
            return true;
        }
    }
    return read_key_slow(r, key, ctx);
}

// Reads a length prefix and checks it against the bytes left.
inline bool read_length(Reader& r, size_t& len, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    if (v > r.remaining()) return ctx.fail(Cause::BufferUnderflow);
    len = static_cast<size_t>(v);
    return true;
}

inline bool read_u64(Reader& r, uint64_t& out, DecodeContext& ctx) {
    if (!read_varint(r, out)) return ctx.fail(Cause::InvalidVarint);
    return true;
}
// uint32, int32 and enumeration fields keep the low 32 bits of the varint.
inline bool read_u32(Reader& r, uint32_t& out, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    out = static_cast<uint32_t>(v);
    return true;
}
inline bool read_i32(Reader& r, int32_t& out, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}
inline bool read_bool(Reader& r, bool& out, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    out = v != 0;
    return true;
}
inline bool read_float(Reader& r, float& out, DecodeContext& ctx) {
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

// Name and declared wire type of a known field, for the slow path of a
// message decoder: a key that its switch did not take is either a known
// field with the wrong wire type (an error) or an unknown field (skipped).
struct FieldInfo {
    uint32_t number;
    WireType type;
    const char* step;  // "Message.field"
};

template <size_t N>
bool other_field(Reader& r, uint32_t key, const FieldInfo (&fields)[N], DecodeContext& ctx) {
    const uint32_t number = key >> 3;
    for (const FieldInfo& f : fields) {
        if (f.number == number) {
            ctx.fail(Cause::WrongWireType, key & 7, f.type);
            return ctx.step(f.step);
        }
    }
    return skip_field(r, key, ctx);
}

}  // namespace zvis::proto::wire
