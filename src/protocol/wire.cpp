/*
 * Holds the out-of-line parts of the protobuf wire reader: the text of a decode error, the slow
 * varint and key paths that the inline readers fall back to, string, bytes and packed int32
 * reading, and skipping of unknown fields. The readers that take a DecodeContext report failure by
 * returning ctx.fail, which records the cause in that shared context for message() to render.
 */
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

// Joins the path steps in stored order, each as Message.field and a colon, then the cause; e.g.
// one step Device.name with InvalidUtf8 gives "...: Device.name: invalid string value: ...".
std::string DecodeContext::message() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const Step& s : path) {
        text += s.message;
        text += '.';
        text += s.field;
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
            // For WrongWireType, value holds the wire type that was received and expected holds
            // the one the field declares.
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

// Kept out of line so that the inline fast paths stay small.
[[gnu::noinline]] bool read_varint_slow(Reader& r, uint64_t& out) {
    const uint8_t* p = r.p;
    const size_t avail = r.remaining();
    // With ten bytes readable the unchecked decoder runs; otherwise bytes are read one by one up
    // to the end, e.g. 0x96 0x01 with three bytes left gives 0x16 | 1 << 7 = 150 and advances two.
    if (avail >= 10) {
        p = decode_varint10(p, out);
        if (!p) return false;
        r.p = p;
        return true;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < avail; ++i) {
        const uint64_t b = p[i];
        v |= (b & 0x7F) << (7 * i);
        if (b < 0x80) {
            out = v;
            r.p = p + i + 1;
            return true;
        }
    }
    return false;  // truncated (fewer than ten bytes, so never too long)
}

bool read_key_slow(Reader& r, uint32_t& key, DecodeContext& ctx) {
    uint64_t v;
    if (!read_varint(r, v)) return ctx.fail(Cause::InvalidVarint);
    // Checks run in this order: key 0x0B (field 1, wire type 3) passes, 0x06 fails on wire type 6,
    // and 0x02 fails on field number 0.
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
    // read_length has already bounded len by the bytes left, and out is left untouched when
    // validation fails.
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
    const uint8_t* p = r.p;
    const uint8_t* const end = p + len;
    // An empty packed list appends nothing and is valid.
    if (len == 0) return true;
    // Every element ends with the one byte below 0x80 it contains, so
    // counting those gives the exact element count (the vector grows once,
    // by no more than the input covers). A list whose last byte is not such
    // an end is cut short; otherwise no element can run past the end, and
    // the loop below needs no bounds checks.
    if (end[-1] >= 0x80) return ctx.fail(Cause::InvalidVarint);
    size_t count = 0;
    for (const uint8_t* q = p; q != end; ++q) count += *q < 0x80;
    const size_t old = out.size();
    out.resize(old + count);
    int32_t* const dst = out.data() + old;
    // Example: bytes 03 8E 02 hold two bytes below 0x80, so count is 2 and the values are 3 and
    // 0x0E | 2 << 7 = 270.
    for (size_t i = 0; i < count; ++i) {
        uint64_t v;
        p = decode_varint10(p, v);
        if (!p) {
            // A varint longer than ten bytes, or with a tenth byte above 1, shrinks out back to
            // its size before the call.
            out.resize(old);
            return ctx.fail(Cause::InvalidVarint);
        }
        // Keeps the low 32 bits, so the ten-byte encoding of -1 reads back as -1.
        dst[i] = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    r.p = end;
    return true;
}

namespace {

bool skip_group(Reader& r, uint32_t start_key, DecodeContext& ctx) {
    // Depth counts open groups together with sub-messages; it is lowered again only when the
    // matching end-group key is read.
    if (++ctx.depth > kMaxDepth) return ctx.fail(Cause::RecursionLimit);
    for (;;) {
        if (r.at_end()) return ctx.fail(Cause::BufferUnderflow);
        uint32_t key;
        if (!read_key(r, key, ctx)) return false;
        if ((key & 7) == EGROUP) {
            // An end-group must carry the start's field number: start key 0x0B (field 1) closes
            // only with 0x0C.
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
        // An end-group key reaching here has no open group to close.
        case EGROUP: return ctx.fail(Cause::UnexpectedEndGroup);
        case I32:
            if (r.remaining() < 4) return ctx.fail(Cause::BufferUnderflow);
            r.p += 4;
            return true;
        // Only wire types 6 and 7 reach here.
        default: return ctx.fail(Cause::InvalidWireTypeValue, key & 7);
    }
}

}  // namespace zvis::proto::wire
