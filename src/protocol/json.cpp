#include "protocol/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "protocol/fields.h"
#include "protocol/imu_units.h"

namespace zvis::proto {
namespace {

using schema::enum_name;
using schema::FieldType;
using schema::for_each_field;
using schema::kField;
using schema::kIsMessage;
using schema::Names;

// Zero is the unwritten default; any other value needs a name.
bool enum_ok(int32_t value, Names names) { return value == 0 || !enum_name(value, names).empty(); }

// ---- the enumeration check, in production order ---------------------------

struct EnumCheck {
    std::optional<int32_t> bad;
    void operator()(int32_t value, Names names) {
        if (!bad && !enum_ok(value, names)) bad = value;
    }
};

// Every enumeration field in field order, sub-messages where they come.
template <class M>
void check(EnumCheck& c, const M& m) {
    for_each_field<M>([&](auto i) {
        constexpr auto& f = kField<M, i>;
        if constexpr (!f.names.empty()) {
            c(m.*f.member, f.names);
        } else if constexpr (kIsMessage<FieldType<M, i>>) {
            if (const auto& sub = m.*f.member) check(c, *sub);
        }
    });
}

// ---- the writer -------------------------------------------------------------

// "00" "01" ... "99": two digits per step when printing integers.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^k for k = 0..19.
constexpr auto kPow10 = [] {
    std::array<uint64_t, 20> p{};
    p[0] = 1;
    for (size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 10;
    return p;
}();

// Number of decimal digits of v, without a loop: the bit length gives the
// count or one less (1233/4096 is just above log10(2)).
template <class U>
int digit_count(U v) {
    const uint64_t w = static_cast<uint64_t>(v) | 1;  // 0 has one digit, as 1
    const int t = (std::bit_width(w) * 1233) >> 12;
    return t + (w >= kPow10[static_cast<size_t>(t)]);
}

// The decimal digits of v (no sign, no leading zeros) at out; returns the
// end. Written in place from the back, two digits per step; 32-bit values
// keep to 32-bit arithmetic, which is cheaper.
template <class U>
inline char* put_digits(U v, char* out) {
    char* const end = out + digit_count(v);
    char* p = end;
    while (v >= 100) {
        p -= 2;
        std::memcpy(p, kDigitPairs + static_cast<size_t>(v % 100) * 2, 2);
        v /= 100;
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + static_cast<size_t>(v) * 2, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return end;
}

// Values below 10000 (pressures, shear, most counts) are the common case:
// one or two table pairs, no digit count.
inline char* put_digits_small(uint32_t v, char* out) {
    if (v < 10) {
        *out = static_cast<char>('0' + v);
        return out + 1;
    }
    if (v < 100) {
        std::memcpy(out, kDigitPairs + static_cast<size_t>(v) * 2, 2);
        return out + 2;
    }
    const uint32_t hi = v / 100;
    const uint32_t lo = v % 100;
    if (hi < 10) {
        *out++ = static_cast<char>('0' + hi);
    } else {
        std::memcpy(out, kDigitPairs + static_cast<size_t>(hi) * 2, 2);
        out += 2;
    }
    std::memcpy(out, kDigitPairs + static_cast<size_t>(lo) * 2, 2);
    return out + 2;
}

template <class S>
inline char* put_signed(S v, char* out) {
    using U = std::make_unsigned_t<S>;
    U u = static_cast<U>(v);
    if (v < 0) {
        *out++ = '-';
        u = static_cast<U>(U{0} - u);
    }
    if (u < 10000) return put_digits_small(static_cast<uint32_t>(u), out);
    return put_digits(u, out);
}

// The output text, written through a raw pointer from pos on: the string
// is grown ahead of the writes (room) and cut to length at the end (finish).
class Out {
public:
    explicit Out(std::string& s) : Out(s, s.size()) {}
    Out(std::string& s, size_t pos) : s_(s), pos_(pos) {
        if (s_.size() < pos_ + 1024) s_.resize(pos_ + 1024);
    }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    void finish() { s_.resize(pos_); }
    size_t pos() const { return pos_; }
    bool ascii() const { return high_ < 0x80; }

    // At least n writable bytes at the returned pointer.
    char* room(size_t n) {
        if (pos_ + n > s_.size()) [[unlikely]]
            grow(pos_ + n);
        return s_.data() + pos_;
    }
    void advance_to(const char* end) { pos_ = static_cast<size_t>(end - s_.data()); }
    void put(char c) {
        *room(1) = c;
        ++pos_;
    }
    void put(std::string_view v) {
        std::memcpy(room(v.size()), v.data(), v.size());
        pos_ += v.size();
    }
    void put_int(int64_t v) {
        char* p = room(24);
        advance_to(put_signed(v, p));
    }
    void put_uint(uint64_t v) {
        char* p = room(24);
        advance_to(put_digits(v, p));
    }
    void put_double(double v) {
        char* p = room(kMaxDoubleLen);
        advance_to(format_double(v, p));
    }
    void put_string(std::string_view s);

    // A double as written, at most this long: sign, 17 digits, a point and
    // up to 306 zeros in positional form are never produced (the exponent
    // form takes over), so 32 is plenty.
    static constexpr size_t kMaxDoubleLen = 32;
    static char* format_double(double value, char* out);

private:
    // Out of line: the check in room() stays small enough to inline.
    [[gnu::noinline]] void grow(size_t need) { s_.resize(std::max(s_.size() * 2, need)); }

    std::string& s_;
    size_t pos_;
    unsigned char high_ = 0;  // all string bytes or-ed: the text's only non-ASCII source
};

// 5^k for k = 0..21, and the largest mantissa m with m * 5^k < 10^15.
constexpr uint64_t kTen15 = 1'000'000'000'000'000;
constexpr auto kPow5 = [] {
    std::array<uint64_t, 22> p{};
    p[0] = 1;
    for (size_t k = 1; k < p.size(); ++k) p[k] = p[k - 1] * 5;
    return p;
}();
constexpr auto kMaxMantissa = [] {
    std::array<uint64_t, kPow5.size()> m{};
    for (size_t k = 0; k < m.size(); ++k) m[k] = (kTen15 - 1) / kPow5[k];
    return m;
}();

// The low `width` decimal digits of v, with leading zeros, at out.
template <class U>
char* put_fixed(U v, int width, char* out) {
    char* const end = out + width;
    char* p = end;
    for (; width >= 2; width -= 2) {
        p -= 2;
        std::memcpy(p, kDigitPairs + static_cast<size_t>(v % 100) * 2, 2);
        v /= 100;
    }
    if (width) *--p = static_cast<char>('0' + v % 10);
    return end;
}

// A value with at most 15 significant decimal digits has exactly one
// shortest round-trip text: its own digits (two such decimals are further
// apart than a double's precision). The scaled IMU values (counts times
// binary fractions such as 0.48828125) are of this kind, so their text
// comes from integer arithmetic instead of the general shortest search.
// On success abs_value == whole / 10^frac == mant / 2^frac, with
// whole < 10^15 and, when frac > 0, whole not a multiple of 10.
bool exact_decimal(double abs_value, uint64_t& whole, uint64_t& mant, int& frac) {
    if (abs_value == 0.0) {
        whole = mant = 0;
        frac = 0;
        return true;
    }
    const auto bits = std::bit_cast<uint64_t>(abs_value);
    const auto biased = static_cast<int>(bits >> 52);
    if (biased == 0) return false;  // subnormal: far too many digits
    uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    int e2 = biased - 1075;
    const int tz = std::countr_zero(m);
    m >>= tz;
    e2 += tz;
    if (e2 >= 0) {
        if (e2 >= 50 || m >= (kTen15 >> e2)) return false;
        whole = mant = m << e2;
        frac = 0;
        return true;
    }
    frac = -e2;
    if (static_cast<size_t>(frac) >= kPow5.size() || m > kMaxMantissa[static_cast<size_t>(frac)]) return false;
    mant = m;
    whole = m * kPow5[static_cast<size_t>(frac)];  // odd: no trailing zero
    return true;
}

char* Out::format_double(double value, char* out) {
    // Shortest round-trip digits, laid out like a float literal: positional
    // notation for exponents -4..15, with at least one fractional digit;
    // otherwise d.ddde+XX with a two-digit minimum.
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    char digits[20];
    size_t n = 0;
    int exp = 0;
    uint64_t whole = 0;
    uint64_t mant = 0;
    int frac = 0;
    if (exact_decimal(value, whole, mant, frac)) {
        const int count = digit_count(whole);
        exp = count - 1 - frac;
        if (exp >= -4 && exp < 16) {
            // Positional, straight from the binary value: the whole part is
            // mant >> frac, the fraction's digits (mant mod 2^frac) * 5^frac.
            const uint64_t int_part = mant >> frac;
            out = int_part < 10000 ? put_digits_small(static_cast<uint32_t>(int_part), out) : put_digits(int_part, out);
            *out++ = '.';
            if (frac == 0) {
                *out++ = '0';
                return out;
            }
            const uint64_t digits_after = (mant & ((uint64_t{1} << frac) - 1)) * kPow5[static_cast<size_t>(frac)];
            // Nine digits or fewer fit 32-bit arithmetic, which is cheaper.
            if (frac <= 9) return put_fixed(static_cast<uint32_t>(digits_after), frac, out);
            return put_fixed(digits_after, frac, out);
        }
        n = static_cast<size_t>(put_digits(whole, digits) - digits);
        while (n > 1 && digits[n - 1] == '0') --n;
    } else {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        const char* p = buf;
        for (; p < r.ptr && *p != 'e'; ++p) {
            if (*p != '.') digits[n++] = *p;
        }
        ++p;  // 'e'
        const bool negative_exp = *p == '-';
        ++p;
        for (; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
        if (negative_exp) exp = -exp;
    }

    if (exp < -4 || exp >= 16) {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            out = std::copy(digits + 1, digits + n, out);
        }
        *out++ = 'e';
        *out++ = exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) *out++ = '0';
        return std::to_chars(out, out + 4, a).ptr;
    }
    if (exp < 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -exp - 1, '0');
        return std::copy(digits, digits + n, out);
    }
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    if (n <= int_digits) {
        out = std::copy(digits, digits + n, out);
        out = std::fill_n(out, int_digits - n, '0');
        *out++ = '.';
        *out++ = '0';
        return out;
    }
    out = std::copy(digits, digits + int_digits, out);
    *out++ = '.';
    return std::copy(digits + int_digits, digits + n, out);
}

void Out::put_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = room(s.size() * 6 + 2);  // worst case: every byte as \u00XX
    *p++ = '"';
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        high_ |= c;
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = ch;
            continue;
        }
        *p++ = '\\';
        switch (c) {
            case '"': *p++ = '"'; break;
            case '\\': *p++ = '\\'; break;
            case '\b': *p++ = 'b'; break;
            case '\f': *p++ = 'f'; break;
            case '\n': *p++ = 'n'; break;
            case '\r': *p++ = 'r'; break;
            case '\t': *p++ = 't'; break;
            default:
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = kHex[c >> 4];
                *p++ = kHex[c & 0xF];
        }
    }
    *p++ = '"';
    advance_to(p);
}

// A double's text, formatted once and written under two keys.
struct DoubleText {
    char text[Out::kMaxDoubleLen];
    size_t len = 0;
    bool finite = false;
    void set(double v) {
        finite = std::isfinite(v);
        if (finite) len = static_cast<size_t>(Out::format_double(v, text) - text);
    }
};

// One JSON object being written; members must be added in key order.
class Obj {
public:
    explicit Obj(Out& out) : out_(out) { out_.put('{'); }
    ~Obj() { out_.put('}'); }
    Obj(const Obj&) = delete;
    Obj& operator=(const Obj&) = delete;

    // Writes the key and returns the stream for the value.
    // Keys come from the field tables: their length is known when compiled,
    // so the copy (inlined) is a few moves instead of a call.
    [[gnu::always_inline]] Out& key(std::string_view k) {
        char* p = out_.room(k.size() + 4);
        if (!first_) *p++ = ',';
        first_ = false;
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        out_.advance_to(p);
        return out_;
    }
    [[gnu::always_inline]] void int_(std::string_view k, int32_t v) {
        if (v != 0) key(k).put_int(v);
    }
    [[gnu::always_inline]] void uint(std::string_view k, uint32_t v) {
        if (v != 0) key(k).put_uint(v);
    }
    [[gnu::always_inline]] void uint64_str(std::string_view k, uint64_t v) {
        if (v == 0) return;
        Out& o = key(k);
        o.put('"');
        o.put_uint(v);
        o.put('"');
    }
    [[gnu::always_inline]] void flag(std::string_view k, bool v) {
        if (v) key(k).put("true");
    }
    [[gnu::always_inline]] void str(std::string_view k, const std::string& v) {
        if (!v.empty()) key(k).put_string(v);
    }
    [[gnu::always_inline]] void enumeration(std::string_view k, int32_t v, Names names) {
        if (v == 0) return;
        Out& o = key(k);
        o.put('"');
        o.put(enum_name(v, names));  // checked beforehand
        o.put('"');
    }
    [[gnu::always_inline]] void list(std::string_view k, const std::vector<int32_t>& v) {
        if (v.empty()) return;
        Out& o = key(k);
        char* p = o.room(v.size() * 12 + 2);  // "-2147483648," per element
        *p++ = '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) *p++ = ',';
            p = put_signed(v[i], p);
        }
        *p++ = ']';
        o.advance_to(p);
    }
    // A float field: left out when 0 (either sign), null when not finite.
    [[gnu::always_inline]] void scale(std::string_view k, float v) {
        if (v == 0.0f) return;
        if (std::isfinite(v))
            key(k).put_double(v);
        else
            key(k).put("null");
    }
    // A derived value: left out when not finite.
    [[gnu::always_inline]] void derived(std::string_view k, const DoubleText& v) {
        if (!v.finite) return;
        // The whole buffer is copied (a constant size, so no call) and
        // only its text kept.
        Out& o = key(k);
        char* p = o.room(sizeof v.text);
        std::memcpy(p, v.text, sizeof v.text);
        o.advance_to(p + v.len);
    }

private:
    Out& out_;
    bool first_ = true;
};

// ImuData's physical values (JsonOptions::derived_imu): each of the six
// under two keys, placed among the fields by the same key order.
struct DerivedKey {
    std::string_view key;
    size_t value;  // acc x, y, z in milli-g, then gyro x, y, z in dps
};

template <class M>
struct Derived {
    static constexpr std::array<DerivedKey, 0> keys{};
    Derived(const M&, const JsonOptions&) {}
    void write(Obj&, std::string_view, size_t) const {}
};

template <>
struct Derived<ImuData> {
    static constexpr DerivedKey keys[] = {
        {"accXMg", 0},   {"accYMg", 1},   {"accZMg", 2},   {"acc_x_mg", 0},   {"acc_y_mg", 1},   {"acc_z_mg", 2},
        {"gyroXDps", 3}, {"gyroYDps", 4}, {"gyroZDps", 5}, {"gyro_x_dps", 3}, {"gyro_y_dps", 4}, {"gyro_z_dps", 5},
    };
    DoubleText values[6];
    bool on;

    Derived(const ImuData& m, const JsonOptions& options) : on(options.derived_imu) {
        if (!on) return;
        const auto acc = imu::acc_mg(m);
        const auto gyro = imu::gyro_dps(m);
        for (size_t i = 0; i < 3; ++i) {
            values[i].set(acc[i]);
            values[3 + i].set(gyro[i]);
        }
    }
    void write(Obj& o, std::string_view key, size_t value) const {
        if (on) o.derived(key, values[value]);
    }
};

// One member of an object: a field (index into the field list) or a
// derived value (index into Derived<M>::keys).
struct Member {
    std::string_view key;
    bool is_field;
    size_t index;
};

// The members of M's object in ascending byte-wise key order, computed
// from the field list when compiled.
template <class M>
constexpr auto member_order() {
    constexpr size_t fields = schema::kCount<M>;
    std::array<Member, fields + std::size(Derived<M>::keys)> order{};
    for_each_field<M>([&](auto i) { order[i] = {kField<M, i>.json.view(), true, i}; });
    for (size_t k = 0; k < std::size(Derived<M>::keys); ++k) order[fields + k] = {Derived<M>::keys[k].key, false, k};
    std::sort(order.begin(), order.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    return order;
}
template <class M>
inline constexpr auto kMemberOrder = member_order<M>();

template <class M>
constexpr bool keys_unique() {
    const auto& order = kMemberOrder<M>;
    return std::adjacent_find(order.begin(), order.end(),
                              [](const Member& a, const Member& b) { return a.key == b.key; }) == order.end();
}

template <class M>
void write(Out& out, const M& m, const JsonOptions& options);

template <class M, size_t I>
void write_field(Obj& o, const M& m, const JsonOptions& options) {
    constexpr auto& f = kField<M, I>;
    constexpr std::string_view key = f.json.view();
    using T = FieldType<M, I>;
    const T& v = m.*f.member;
    if constexpr (!f.names.empty())
        o.enumeration(key, v, f.names);
    else if constexpr (std::is_same_v<T, uint64_t>)
        o.uint64_str(key, v);
    else if constexpr (std::is_same_v<T, uint32_t>)
        o.uint(key, v);
    else if constexpr (std::is_same_v<T, int32_t>)
        o.int_(key, v);
    else if constexpr (std::is_same_v<T, bool>)
        o.flag(key, v);
    else if constexpr (std::is_same_v<T, float>)
        o.scale(key, v);
    else if constexpr (std::is_same_v<T, std::string>)
        o.str(key, v);
    else if constexpr (std::is_same_v<T, schema::Packed>)
        o.list(key, v);
    else if (v)
        write(o.key(key), *v, options);  // a sub-message; the responses carry no bytes fields
}

template <class M, size_t K>
void write_member(Obj& o, const M& m, const JsonOptions& options, const Derived<M>& derived) {
    constexpr Member member = kMemberOrder<M>[K];
    if constexpr (member.is_field)
        write_field<M, member.index>(o, m, options);
    else
        derived.write(o, member.key, Derived<M>::keys[member.index].value);
}

template <class M>
void write(Out& out, const M& m, const JsonOptions& options) {
    static_assert(keys_unique<M>(), "two members of one object under the same key");
    Obj o(out);
    const Derived<M> derived(m, options);
    [&]<size_t... K>(std::index_sequence<K...>) { (write_member<M, K>(o, m, options, derived), ...); }
    (std::make_index_sequence<kMemberOrder<M>.size()>{});
}

}  // namespace

Result<void, JsonError> check_enum_values(const InsoleResp& m) {
    EnumCheck c;
    check(c, m);
    if (!c.bad) return {};
    return fail(JsonError{"Invalid variant " + std::to_string(*c.bad)});
}

Result<void, JsonError> append_json(const InsoleResp& msg, const JsonOptions& options, std::string& out) {
    if (auto checked = check_enum_values(msg); !checked) return checked;
    Out o(out);
    write(o, msg, options);
    o.finish();
    return {};
}

Result<JsonText, JsonError> write_json(const InsoleResp& msg, const JsonOptions& options, std::string& buf) {
    if (auto checked = check_enum_values(msg); !checked) return fail(std::move(checked).error());
    Out o(buf, 0);
    write(o, msg, options);
    return JsonText{o.pos(), o.ascii()};
}

Result<std::string, JsonError> to_json(const InsoleResp& msg, const JsonOptions& options) {
    std::string out;
    if (auto appended = append_json(msg, options, out); !appended) return fail(std::move(appended).error());
    return out;
}

void append_json_double(double value, std::string& out) {
    Out o(out);
    o.put_double(value);
    o.finish();
}

void append_json_string(std::string_view s, std::string& out) {
    Out o(out);
    o.put_string(s);
    o.finish();
}

}  // namespace zvis::proto
