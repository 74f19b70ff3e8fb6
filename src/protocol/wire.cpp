#include "protocol/wire.h"

#include "protocol/utf8.h"

namespace zvis::proto::wire {

std::string_view wire_type_name(WireType type) {
    switch (type) {
    case VARINT: return "Varint";
    case I64: return "SixtyFourBit";
    case LEN: return "LengthDelimited";
    case SGROUP: return "StartGroup";
    case EGROUP: return "EndGroup";
    case I32: return "ThirtyTwoBit";
    }
    return "Unknown";
}

std::string DecodeContext::message() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const char* s : path) {
        text += s;
        text += ": ";
    }
    switch (cause) {
    case Cause::InvalidVarint: text += "invalid varint"; break;
    case Cause::BufferUnderflow: text += "buffer underflow"; break;
    case Cause::InvalidKey: text += "invalid key value: " + std::to_string(value); break;
    case Cause::InvalidWireTypeValue: text += "invalid wire type value: " + std::to_string(value); break;
    case Cause::InvalidTag: text += "invalid tag value: 0"; break;
    case Cause::WrongWireType:
        text += "invalid wire type: ";
        text += wire_type_name(static_cast<WireType>(value));
        text += " (expected ";
        text += wire_type_name(expected);
        text += ")";
        break;
    case Cause::InvalidUtf8: text += "invalid string value: data is not UTF-8 encoded"; break;
    case Cause::UnexpectedEndGroup: text += "unexpected end group tag"; break;
    case Cause::RecursionLimit: text += "recursion limit reached"; break;
    }
    return text;
}

bool read_varint_slow(Reader& r, uint64_t& out) {
    uint64_t v = 0;
    const uint8_t* p = r.p;
    for (int i = 0; i < 10; ++i) {
        if (p == r.end) return false;
        const uint8_t b = *p++;
        if (i == 9 && b > 1) return false;  // would not fit in 64 bits
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            out = v;
            r.p = p;
            return true;
        }
    }
    return false;  // the 10th byte had its continuation bit set
}

bool read_key_slow(Reader& r, uint32_t& key, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    if (v > 0xFFFFFFFFu) return ctx.fail(Cause::InvalidKey, v);
    if ((v & 7) > 5) return ctx.fail(Cause::InvalidWireTypeValue, v & 7);
    if ((v >> 3) == 0) return ctx.fail(Cause::InvalidTag);
    key = static_cast<uint32_t>(v);
    return true;
}

bool read_string(Reader& r, std::string& out, DecodeContext& ctx) {
    size_t len;
    if (!read_length(r, len, ctx)) return false;
    const char* s = reinterpret_cast<const char*>(r.p);
    if (!valid_utf8(s, len)) return ctx.fail(Cause::InvalidUtf8);
    out.assign(s, len);
    r.p += len;
    return true;
}

bool read_bytes(Reader& r, std::vector<uint8_t>& out, DecodeContext& ctx) {
    size_t len;
    if (!read_length(r, len, ctx)) return false;
    out.assign(r.p, r.p + len);
    r.p += len;
    return true;
}

bool read_repeated_i32(Reader& r, WireType type, std::vector<int32_t>& out, DecodeContext& ctx) {
    if (type == VARINT) {
        int32_t v;
        if (!read_i32(r, v, ctx)) return false;
        out.push_back(v);
        return true;
    }
    if (type != LEN) return ctx.fail(Cause::WrongWireType, type, VARINT);
    size_t len;
    if (!read_length(r, len, ctx)) return false;
    // At most one element per byte: grow to that bound (it is covered by the
    // input), write in place, then trim to what was actually there.
    const size_t old = out.size();
    out.resize(old + len);
    int32_t* dst = out.data() + old;
    Reader packed{r.p, r.p + len};
    while (!packed.at_end()) {
        const uint8_t* p = packed.p;
        if (packed.remaining() >= 2 && p[0] >= 0x80 && p[1] < 0x80) {  // two-byte values are typical
            *dst++ = static_cast<int32_t>((p[0] & 0x7F) | static_cast<uint32_t>(p[1]) << 7);
            packed.p += 2;
            continue;
        }
        uint64_t v;
        if (!read_varint(packed, v)) {
            out.resize(old);
            return ctx.fail(Cause::InvalidVarint);
        }
        *dst++ = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    out.resize(static_cast<size_t>(dst - out.data()));
    r.p = packed.end;
    return true;
}

namespace {

bool skip_group(Reader& r, uint32_t start_key, DecodeContext& ctx) {
    if (++ctx.depth > kMaxDepth) return ctx.fail(Cause::RecursionLimit);
    for (;;) {
        if (r.at_end()) return ctx.fail(Cause::BufferUnderflow);
        uint32_t key;
        if (!read_key(r, key, ctx)) return false;
        if ((key & 7) == EGROUP) {
            if ((key >> 3) != (start_key >> 3)) return ctx.fail(Cause::UnexpectedEndGroup);
            --ctx.depth;
            return true;
        }
        if (!skip_field(r, key, ctx)) return false;
    }
}

}  // namespace

bool skip_field(Reader& r, uint32_t key, DecodeContext& ctx) {
    switch (key & 7) {
    case VARINT: {
        uint64_t v;
        return read_u64(r, v, ctx);
    }
    case I64:
        if (r.remaining() < 8) return ctx.fail(Cause::BufferUnderflow);
        r.p += 8;
        return true;
    case LEN: {
        size_t len;
        if (!read_length(r, len, ctx)) return false;
        r.p += len;
        return true;
    }
    case SGROUP: return skip_group(r, key, ctx);
    case EGROUP: return ctx.fail(Cause::UnexpectedEndGroup);
    case I32:
        if (r.remaining() < 4) return ctx.fail(Cause::BufferUnderflow);
        r.p += 4;
        return true;
    default: return ctx.fail(Cause::InvalidWireTypeValue, key & 7);
    }
}

}  // namespace zvis::proto::wire
