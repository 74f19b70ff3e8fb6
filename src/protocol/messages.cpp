// The codec of the insole messages, driven by the field lists of
// fields.h: one template per task (size, write, decode, reset) serves
// every message.
//
// Encoding is two passes over the value: body_size() gives the exact length
// and records the length of every sub-message and packed list on the way,
// write() then fills the buffer that was grown once, taking those lengths
// back in the same order.
//
// Decoding looks the whole key up (number and declared wire type together),
// so finding the field also checks the wire type; a key that belongs to no
// field goes to other_field (wrong wire type of a known field, or an unknown
// field to skip).
#include "protocol/messages.h"

#include <cassert>

#include "protocol/fields.h"
#include "protocol/wire.h"

namespace zvis::proto {
namespace {

using schema::Fields;
using schema::FieldType;
using schema::for_each_field;
using schema::kField;
using schema::kIsMessage;
using schema::Packed;
using wire::DecodeContext;
using wire::Reader;
using wire::WireType;

constexpr uint32_t kv(uint32_t field) { return wire::make_key(field, wire::VARINT); }
constexpr uint32_t kl(uint32_t field) { return wire::make_key(field, wire::LEN); }
constexpr uint32_t kf(uint32_t field) { return wire::make_key(field, wire::I32); }

// Lengths of the present sub-messages and non-empty packed lists of one
// message, in the order the write pass meets them: the size pass records
// each once, the write pass reads them back instead of recomputing. The
// schema bounds their number (an InsoleResp with every field present has 24).
class Lengths {
public:
    size_t claim() {
        assert(count_ < kMax);
        return count_++;
    }
    void set(size_t slot, size_t len) { len_[slot] = len; }
    size_t next() { return len_[read_++]; }

private:
    static constexpr size_t kMax = 32;
    size_t len_[kMax];
    size_t count_ = 0;
    size_t read_ = 0;
};

// ---- field sizes (0 when the field holds its default and is skipped) ---------

size_t size_u64(uint32_t field, uint64_t v) { return v ? wire::key_size(field) + wire::varint_size(v) : 0; }
size_t size_i32(uint32_t field, int32_t v) { return v ? wire::key_size(field) + wire::int32_size(v) : 0; }
size_t size_bool(uint32_t field, bool v) { return v ? wire::key_size(field) + 1 : 0; }
size_t size_float(uint32_t field, float v) { return v != 0.0f ? wire::key_size(field) + 4 : 0; }
size_t size_len(uint32_t field, size_t len) { return wire::key_size(field) + wire::varint_size(len) + len; }
size_t size_bytes(uint32_t field, size_t len) { return len ? size_len(field, len) : 0; }

// int32_size of each element, as comparisons only: the compiler turns the
// loop into vector instructions.
size_t packed_body(const std::vector<int32_t>& v) {
    uint32_t n = 0;  // exact below 400 million elements (ten bytes at most each)
    for (const int32_t x : v) n += 1u + (x >= 1 << 7) + (x >= 1 << 14) + (x >= 1 << 21) + (x >= 1 << 28) + 9u * (x < 0);
    return n;
}
size_t size_packed(uint32_t field, const std::vector<int32_t>& v, Lengths& lens) {
    if (v.empty()) return 0;
    const size_t len = packed_body(v);
    lens.set(lens.claim(), len);
    return size_len(field, len);
}

// ---- field writers (each returns the position after what it wrote) -----------

using wire::put_varint;

uint8_t* put_u64(uint8_t* p, uint32_t field, uint64_t v) {
    if (!v) return p;
    p = put_varint(p, kv(field));
    return put_varint(p, v);
}
uint8_t* put_i32(uint8_t* p, uint32_t field, int32_t v) {
    if (!v) return p;
    p = put_varint(p, kv(field));
    return put_varint(p, wire::sign_extend(v));
}
uint8_t* put_bool(uint8_t* p, uint32_t field, bool v) {
    if (!v) return p;
    p = put_varint(p, kv(field));
    *p = 1;
    return p + 1;
}
uint8_t* put_float(uint8_t* p, uint32_t field, float v) {
    if (v == 0.0f) return p;  // also skips -0.0; a NaN compares unequal and is written
    p = put_varint(p, kf(field));
    return wire::put_fixed32(p, std::bit_cast<uint32_t>(v));
}
uint8_t* put_bytes(uint8_t* p, uint32_t field, const void* data, size_t len) {
    if (!len) return p;
    p = put_varint(p, kl(field));
    p = put_varint(p, len);
    return wire::put_raw(p, data, len);
}
uint8_t* put_packed(uint8_t* p, uint32_t field, const std::vector<int32_t>& v, Lengths& lens) {
    if (v.empty()) return p;
    p = put_varint(p, kl(field));
    p = put_varint(p, lens.next());
    for (int32_t x : v) p = put_varint(p, wire::sign_extend(x));
    return p;
}

// ---- encoding, per field and per message --------------------------------------

template <class M>
size_t body_size(const M& m, Lengths& lens);
template <class M>
uint8_t* write(uint8_t* p, const M& m, Lengths& lens);

template <class S>
size_t size_message(uint32_t field, const std::optional<S>& m, Lengths& lens) {
    if (!m) return 0;
    const size_t slot = lens.claim();  // before the nested ones: pre-order
    const size_t len = body_size(*m, lens);
    lens.set(slot, len);
    return size_len(field, len);
}

template <class S>
uint8_t* put_message(uint8_t* p, uint32_t field, const std::optional<S>& m, Lengths& lens) {
    if (!m) return p;
    p = put_varint(p, kl(field));
    p = put_varint(p, lens.next());
    return write(p, *m, lens);
}

template <class M, size_t I>
size_t field_size(const M& m, Lengths& lens) {
    constexpr auto& f = kField<M, I>;
    using T = FieldType<M, I>;
    const T& v = m.*f.member;
    if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>)
        return size_u64(f.number, v);
    else if constexpr (std::is_same_v<T, int32_t>)
        return size_i32(f.number, v);
    else if constexpr (std::is_same_v<T, bool>)
        return size_bool(f.number, v);
    else if constexpr (std::is_same_v<T, float>)
        return size_float(f.number, v);
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>)
        return size_bytes(f.number, v.size());
    else if constexpr (std::is_same_v<T, Packed>)
        return size_packed(f.number, v, lens);
    else
        return size_message(f.number, v, lens);
}

template <class M, size_t I>
uint8_t* put_field(uint8_t* p, const M& m, Lengths& lens) {
    constexpr auto& f = kField<M, I>;
    using T = FieldType<M, I>;
    const T& v = m.*f.member;
    if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>)
        return put_u64(p, f.number, v);
    else if constexpr (std::is_same_v<T, int32_t>)
        return put_i32(p, f.number, v);
    else if constexpr (std::is_same_v<T, bool>)
        return put_bool(p, f.number, v);
    else if constexpr (std::is_same_v<T, float>)
        return put_float(p, f.number, v);
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<uint8_t>>)
        return put_bytes(p, f.number, v.data(), v.size());
    else if constexpr (std::is_same_v<T, Packed>)
        return put_packed(p, f.number, v, lens);
    else
        return put_message(p, f.number, v, lens);
}

template <class M>
size_t body_size(const M& m, Lengths& lens) {
    size_t n = 0;
    for_each_field<M>([&](auto i) { n += field_size<M, i>(m, lens); });
    return n;
}

template <class M>
uint8_t* write(uint8_t* p, const M& m, Lengths& lens) {
    for_each_field<M>([&](auto i) { p = put_field<M, i>(p, m, lens); });
    return p;
}

template <class M>
void encode_into(const M& msg, std::vector<uint8_t>& out) {
    Lengths lens;
    const size_t size = body_size(msg, lens);
    uint8_t* const start = wire::grow(out, size);
    [[maybe_unused]] uint8_t* const end = write(start, msg, lens);
    assert(end == start + size);
}

// ---- decoding ----------------------------------------------------------------------

// Repeated fields of the previous record, carried over into the new one so
// that a reused InsoleResp decodes the stream without allocating. One slot
// per message type with repeated fields: each list keeps its own capacity.
struct Spares {
    std::tuple<std::optional<PressureData>, std::optional<ShearData>> stash;
};

// Moves the messages with repeated fields out of m, before m is reset.
template <class M>
void keep_spares(M& m, Spares& spares) {
    if constexpr (schema::has_packed<M>()) {
        auto& slot = std::get<std::optional<M>>(spares.stash);
        if (!slot) slot.emplace(std::move(m));
    } else {
        for_each_field<M>([&](auto i) {
            using T = FieldType<M, i>;
            if constexpr (kIsMessage<T>) {
                if constexpr (schema::holds_packed<typename T::value_type>()) {
                    if (auto& sub = m.*kField<M, i>.member) keep_spares(*sub, spares);
                }
            }
        });
    }
}

// Sets every field of m to its default; strings and lists keep their
// capacity, sub-messages with repeated fields go to spares first.
template <class M>
void reset(M& m, Spares& spares) {
    for_each_field<M>([&](auto i) {
        using T = FieldType<M, i>;
        T& v = m.*kField<M, i>.member;
        if constexpr (kIsMessage<T>) {
            if constexpr (schema::holds_packed<typename T::value_type>()) {
                if (v) keep_spares(*v, spares);
            }
            v.reset();
        } else if constexpr (std::is_arithmetic_v<T>) {
            v = T{};
        } else {
            v.clear();
        }
    });
}

// Creates a sub-message on first sight, from a spare when there is one.
template <class S>
S& emplace(std::optional<S>& field, Spares& spares) {
    if constexpr (schema::has_packed<S>()) {
        auto& slot = std::get<std::optional<S>>(spares.stash);
        if (slot) {
            field.emplace(std::move(*slot));
            slot.reset();
            reset(*field, spares);
            return *field;
        }
    }
    return field.emplace();
}

template <class M>
bool merge(Reader& r, M& m, DecodeContext& ctx, Spares& spares);

// Reads a length-delimited sub-message and merges it into field, creating
// it on first sight.
template <class S>
bool read_message(Reader& r, std::optional<S>& field, DecodeContext& ctx, Spares& spares) {
    size_t len;
    if (!wire::read_length(r, len, ctx)) return false;
    if (++ctx.depth > wire::kMaxDepth) return ctx.fail(wire::Cause::RecursionLimit);
    S& sub_msg = field ? *field : emplace(field, spares);
    Reader sub{r.p, r.p + len};
    if (!merge(sub, sub_msg, ctx, spares)) return false;
    --ctx.depth;
    r.p = sub.end;
    return true;
}

// Index of the field each key belongs to (its number with the declared
// wire type, or a repeated field's packed form), -1 for any other key.
template <class M>
constexpr uint32_t max_number() {
    uint32_t top = 0;
    for_each_field<M>([&](auto i) { top = std::max(top, kField<M, i>.number); });
    return top;
}
template <class M>
inline constexpr auto kFieldOfKey = [] {
    std::array<int8_t, (max_number<M>() + 1) * 8> index{};
    index.fill(-1);
    for_each_field<M>([&](auto i) {
        constexpr auto& f = kField<M, i>;
        using T = FieldType<M, i>;
        index[wire::make_key(f.number, schema::wire_type<T>())] = static_cast<int8_t>(i);
        if constexpr (std::is_same_v<T, Packed>) index[kl(f.number)] = static_cast<int8_t>(i);
    });
    return index;
}();

// The error steps of M's fields, by field index.
template <class M>
inline constexpr auto kSteps = [] {
    std::array<wire::Step, schema::kCount<M>> steps{};
    for_each_field<M>([&](auto i) { steps[i] = {Fields<M>::name, kField<M, i>.name}; });
    return steps;
}();

// M's int32 fields (enumerations included) by field index. These share one
// inline read in the decode loop: they are most of a sensor sample's
// values. (A flag of its own, not a null member pointer: GCC 12 gets null
// member pointers in constant-initialised arrays wrong.)
template <class M>
struct Int32Slot {
    bool used = false;
    int32_t M::*member = nullptr;
};
template <class M>
inline constexpr auto kInt32Slots = [] {
    std::array<Int32Slot<M>, schema::kCount<M>> slots{};
    for_each_field<M>([&](auto i) {
        if constexpr (std::is_same_v<FieldType<M, i>, int32_t>) slots[i] = {true, kField<M, i>.member};
    });
    return slots;
}();

// Calls f(std::integral_constant<size_t, i>) for the run-time field index
// i: a switch, so that the choice is one indexed jump.
template <class M, size_t I, class F>
[[gnu::always_inline]] inline bool call(F& f) {
    if constexpr (I < schema::kCount<M>) return f(std::integral_constant<size_t, I>{});
    __builtin_unreachable();
}
template <class M, class F>
[[gnu::always_inline]] inline bool with_field(int i, F&& f) {
    static_assert(schema::kCount<M> <= 16, "a message of more fields needs more cases here");
    switch (i) {
        case 0: return call<M, 0>(f);
        case 1: return call<M, 1>(f);
        case 2: return call<M, 2>(f);
        case 3: return call<M, 3>(f);
        case 4: return call<M, 4>(f);
        case 5: return call<M, 5>(f);
        case 6: return call<M, 6>(f);
        case 7: return call<M, 7>(f);
        case 8: return call<M, 8>(f);
        case 9: return call<M, 9>(f);
        case 10: return call<M, 10>(f);
        case 11: return call<M, 11>(f);
        case 12: return call<M, 12>(f);
        case 13: return call<M, 13>(f);
        case 14: return call<M, 14>(f);
        case 15: return call<M, 15>(f);
        default: __builtin_unreachable();
    }
}

template <class M, size_t I>
bool read_field(Reader& r, uint32_t key, M& m, DecodeContext& ctx, Spares& spares) {
    using T = FieldType<M, I>;
    T& v = m.*kField<M, I>.member;
    if constexpr (std::is_same_v<T, uint32_t>)
        return wire::read_u32(r, v, ctx);
    else if constexpr (std::is_same_v<T, uint64_t>)
        return wire::read_u64(r, v, ctx);
    else if constexpr (std::is_same_v<T, int32_t>)
        return wire::read_i32(r, v, ctx);
    else if constexpr (std::is_same_v<T, bool>)
        return wire::read_bool(r, v, ctx);
    else if constexpr (std::is_same_v<T, float>)
        return wire::read_float(r, v, ctx);
    else if constexpr (std::is_same_v<T, std::string>)
        return wire::read_string(r, v, ctx);
    else if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
        return wire::read_bytes(r, v, ctx);
    else if constexpr (std::is_same_v<T, Packed>)
        return wire::read_repeated_i32(r, static_cast<WireType>(key & 7), v, ctx);
    else
        return read_message(r, v, ctx, spares);
}

// A key that none of M's fields took: a known field number with another
// wire type is an error, anything else an unknown field to skip.
template <class M>
[[gnu::noinline]] bool other_field(Reader& r, uint32_t key, DecodeContext& ctx) {
    bool known = false;
    for_each_field<M>([&](auto i) {
        if (known || kField<M, i>.number != key >> 3) return;
        known = true;
        ctx.fail(wire::Cause::WrongWireType, key & 7, schema::wire_type<FieldType<M, i>>());
        ctx.step(kSteps<M>[i]);
    });
    return !known && wire::skip_field(r, key, ctx);
}

// The one decode loop of every message.
template <class M>
bool merge(Reader& r, M& m, DecodeContext& ctx, Spares& spares) {
    constexpr auto& field_of = kFieldOfKey<M>;
    while (!r.at_end()) {
        uint32_t key;
        if (!wire::read_key(r, key, ctx)) return false;
        const int i = key < field_of.size() ? field_of[key] : -1;
        if (i < 0) {
            if (!other_field<M>(r, key, ctx)) return false;
            continue;
        }
        bool ok;
        if (const auto& slot = kInt32Slots<M>[static_cast<size_t>(i)]; slot.used) {
            ok = wire::read_i32(r, m.*slot.member, ctx);
        } else {
            ok = with_field<M>(i, [&](auto f) {
                if constexpr (std::is_same_v<FieldType<M, f>, int32_t>) __builtin_unreachable();  // read above
                return read_field<M, f>(r, key, m, ctx, spares);
            });
        }
        if (!ok) return ctx.step(kSteps<M>[static_cast<size_t>(i)]);
    }
    return true;
}

template <class M>
Result<void, DecodeError> decode_into(std::span<const uint8_t> payload, M& out) {
    Spares spares;
    reset(out, spares);
    DecodeContext ctx;
    Reader r{payload.data(), payload.data() + payload.size()};
    if (!merge(r, out, ctx, spares)) return fail(DecodeError{ctx.message()});
    return {};
}

}  // namespace

size_t encoded_size(const InsoleReq& msg) {
    Lengths lens;
    return body_size(msg, lens);
}
size_t encoded_size(const InsoleResp& msg) {
    Lengths lens;
    return body_size(msg, lens);
}

void encode(const InsoleReq& msg, std::vector<uint8_t>& out) { encode_into(msg, out); }
void encode(const InsoleResp& msg, std::vector<uint8_t>& out) { encode_into(msg, out); }

std::vector<uint8_t> encode(const InsoleReq& msg) {
    std::vector<uint8_t> out;
    encode_into(msg, out);
    return out;
}
std::vector<uint8_t> encode(const InsoleResp& msg) {
    std::vector<uint8_t> out;
    encode_into(msg, out);
    return out;
}

Result<void, DecodeError> decode(std::span<const uint8_t> payload, InsoleResp& out) {
    return decode_into(payload, out);
}
Result<void, DecodeError> decode(std::span<const uint8_t> payload, InsoleReq& out) { return decode_into(payload, out); }

}  // namespace zvis::proto
