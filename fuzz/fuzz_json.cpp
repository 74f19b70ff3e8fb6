// Converts whatever decodes as an InsoleResp to JSON and holds the text to
// strict JSON (RFC 8259 grammar, UTF-8 text, no lone surrogates) plus the
// converter's own promises: one compact object, members in ascending
// byte-wise key order without duplicates.
//
// Input: one options byte (bit 0 derived_imu), then the message bytes.
// Checked: a conversion fails exactly when check_enum_values names an
// unnamed enumeration value, with the same text, and leaves the output
// untouched; a success appends one valid object and nothing else, and the
// same message converts to the same text every time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json.h"
#include "protocol/messages.h"

namespace {

using namespace zvis::proto;

// Prints the problem together with the offending text and aborts, so the fuzzer records a crash;
// the `%.*s` width lets a `string_view` that is not NUL-terminated be printed.
[[noreturn]] void fail(const std::string& what, std::string_view text) {
    std::fprintf(stderr, "fuzz_json: %s in %.*s\n", what.c_str(), static_cast<int>(text.size()), text.data());
    std::abort();
}

// A strict JSON reader that only validates. Compact: no whitespace at all,
// since the converter writes none.
class StrictJson {
public:
    // Only a view is kept, so the text must outlive the reader; reading starts at offset 0.
    explicit StrictJson(std::string_view text) : s_(text) {}

    // Empty when the whole text is exactly one object.
    std::string check() {
        // Requiring '{' first rejects top-level arrays and scalars; `value` then parses the whole
        // object, and any bytes left after it are an error.
        if (peek() != '{') return "top level is not an object";
        if (auto err = value(0); !err.empty()) return err + " at " + std::to_string(at_);
        if (at_ != s_.size()) return "trailing bytes at " + std::to_string(at_);
        return {};
    }

private:
    // Depth 0 is the top object, so up to 33 nested levels are accepted before recursion is
    // refused.
    static constexpr int kMaxDepth = 32;  // messages nest a few levels only

    // Bytes are widened through `unsigned char` so 0x80-0xFF read as 128-255, keeping -1 free to
    // mean the end of the text.
    int peek() const { return at_ < s_.size() ? static_cast<unsigned char>(s_[at_]) : -1; }
    bool eat(char c) {
        // The same widening as `peek`, so a comparison at the end of the text never matches.
        if (peek() != static_cast<unsigned char>(c)) return false;
        ++at_;
        return true;
    }

    std::string value(int depth) {
        if (depth > kMaxDepth) return "nested too deeply";
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                std::string ignored;
                // String values are decoded into a discarded buffer; only their validity matters
                // here.
                return string(ignored);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Anything not starting a string, container or literal falls to `number`, which
            // reports "not a value" when it consumes nothing, including at the end.
            default: return number();
        }
    }

    std::string literal(std::string_view word) {
        // `substr` clamps at the end, so a truncated word such as "tru" compares unequal instead
        // of reading past the text.
        if (s_.substr(at_, word.size()) != word) return "bad literal";
        at_ += word.size();
        return {};
    }

    std::string object(int depth) {
        ++at_;  // '{'
        if (eat('}')) return {};
        std::string previous;
        for (bool first = true;; first = false) {
            std::string key;
            if (peek() != '"') return "member name is not a string";
            if (auto err = string(key); !err.empty()) return err;
            // Keys are compared after unescaping, by `std::string`'s byte-wise order; the strict
            // `<` also rejects repeats, so "a","b" passes while "b","a" or "a","a" fails.
            if (!first && !(previous < key)) return "member \"" + key + "\" out of order or repeated";
            previous = std::move(key);
            if (!eat(':')) return "missing ':'";
            if (auto err = value(depth + 1); !err.empty()) return err;
            if (eat('}')) return {};
            if (!eat(',')) return "missing ',' or '}'";
        }
    }

    // Unlike objects, arrays impose no order on their elements.
    std::string array(int depth) {
        ++at_;  // '['
        if (eat(']')) return {};
        for (;;) {
            if (auto err = value(depth + 1); !err.empty()) return err;
            if (eat(']')) return {};
            if (!eat(',')) return "missing ',' or ']'";
        }
    }

    std::string number() {
        const size_t start = at_;
        auto digits = [&] {
            const size_t from = at_;
            while (peek() >= '0' && peek() <= '9') ++at_;
            return at_ - from;
        };
        // Grammar: an optional '-', then either a single '0' or digits starting 1-9, an optional
        // fraction and an optional exponent; "01" fails as a leading zero.
        eat('-');
        if (eat('0')) {
            if (peek() >= '0' && peek() <= '9') return "leading zero";
        } else if (digits() == 0) {
            // Nothing consumed means the byte starts no value, as with "x"; a lone "-" consumed
            // one byte.
            return at_ == start ? "not a value" : "'-' without digits";
        }
        if (eat('.') && digits() == 0) return "no digits after '.'";
        if (eat('e') || eat('E')) {
            // At most one sign, '+' or '-', may precede the exponent digits.
            if (!eat('+')) eat('-');
            if (digits() == 0) return "no exponent digits";
        }
        return {};
    }

    // Returns UINT32_MAX for a non-hex digit, a value four digits cannot reach (the maximum is
    // 0xFFFF); `at_` then points at the bad byte.
    uint32_t hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<uint32_t>(c - 'A' + 10);
            else
                return UINT32_MAX;
            // For example, "00e9" accumulates to 0xE9.
            v = v * 16 + d;
            ++at_;
        }
        return v;
    }

    // Encodes a code point in 1-4 bytes; U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    static void put_utf8(uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // One UTF-8 sequence starting at at_ (shortest form, no surrogates, at
    // most U+10FFFF), copied to out.
    std::string utf8_char(std::string& out) {
        const int b0 = peek();
        size_t n;
        uint32_t cp, min;
        // `string` only calls this for bytes of 0x80 and above.
        if (b0 < 0x80) return "not a lead byte";  // callers handle ASCII
        // Continuation bytes (0x80-0xBF) and bytes from 0xF8 up match no lead class and fall to
        // the error.
        if ((b0 & 0xE0) == 0xC0)
            n = 2, cp = static_cast<uint32_t>(b0 & 0x1F), min = 0x80;
        else if ((b0 & 0xF0) == 0xE0)
            n = 3, cp = static_cast<uint32_t>(b0 & 0x0F), min = 0x800;
        else if ((b0 & 0xF8) == 0xF0)
            n = 4, cp = static_cast<uint32_t>(b0 & 0x07), min = 0x10000;
        else
            return "invalid UTF-8 lead byte";
        // The bounds check comes before any continuation byte is read.
        if (at_ + n > s_.size()) return "truncated UTF-8";
        for (size_t i = 1; i < n; ++i) {
            const auto c = static_cast<unsigned char>(s_[at_ + i]);
            if ((c & 0xC0) != 0x80) return "invalid UTF-8 continuation";
            cp = cp << 6 | (c & 0x3F);
        }
        // C0 80 decodes to 0, below the 0x80 minimum for two bytes, so it is rejected as overlong.
        if (cp < min) return "overlong UTF-8";
        // ED A0 80 decodes to 0xD800, a surrogate.
        if (cp >= 0xD800 && cp <= 0xDFFF) return "UTF-8 surrogate";
        // F4 90 80 80 decodes to 0x110000; leads F5-F7 always land here too.
        if (cp > 0x10FFFF) return "UTF-8 beyond U+10FFFF";
        // The original bytes are copied unchanged, since they are already valid.
        out.append(s_.substr(at_, n));
        at_ += n;
        return {};
    }

    // The caller has already seen the opening quote; `out` receives the decoded content.
    std::string string(std::string& out) {
        ++at_;  // '"'
        for (;;) {
            const int c = peek();
            if (c < 0) return "unterminated string";
            if (c == '"') {
                ++at_;
                return {};
            }
            // Raw bytes below 0x20 must appear escaped.
            if (c < 0x20) return "raw control character in a string";
            if (c >= 0x80) {
                if (auto err = utf8_char(out); !err.empty()) return err;
                continue;
            }
            ++at_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const int e = peek();
            ++at_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4();
                    if (cp == UINT32_MAX) return "bad \\u escape";
                    // A low surrogate cannot start a pair.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return "lone low surrogate";
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!eat('\\') || !eat('u')) return "lone high surrogate";
                        const uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) return "high surrogate without a low one";
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(cp, out);
                    break;
                }
                default: return "bad escape";
            }
        }
    }

    std::string_view s_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Bit 0 of the first byte sets the only option given; the other bits are ignored.
    const JsonOptions options{(data[0] & 1) != 0};
    InsoleResp msg;
    // Inputs that do not decode are not tested further.
    if (!decode({data + 1, size - 1}, msg)) return 0;

    // A non-empty prefix shows whether `append_json` clears or overwrites instead of appending.
    const std::string prefix = "[";  // append_json must keep what is there
    std::string out = prefix;
    const auto appended = append_json(msg, options, out);
    // The enum check runs separately on the same message so the two verdicts can be compared.
    const auto checked = check_enum_values(msg);
    if (!appended) {
        const auto& err = appended.error();
        // A failure must be exactly the enum check's own error.
        if (checked || checked.error() != err) fail("conversion failed without the enum check agreeing", err.message);
        // `rfind` at position 0 is a starts-with test.
        if (err.message.rfind("Invalid variant ", 0) != 0) fail("unexpected error text", err.message);
        if (out != prefix) fail("a failed conversion changed the output", out);
        return 0;
    }
    if (!checked) fail("the enum check fails but the conversion did not", checked.error().message);
    // On success the prefix must still be intact.
    if (out.compare(0, prefix.size(), prefix) != 0) fail("the output's previous content changed", out);

    // Only the appended part is validated as JSON.
    const std::string_view text = std::string_view(out).substr(prefix.size());
    if (auto problem = StrictJson(text).check(); !problem.empty()) fail(problem, text);

    // A second, separate conversion must give the same text, which tests both repeatability and
    // agreement between `to_json` and `append_json`.
    const auto again = to_json(msg, options);
    if (!again || *again != text) fail("a second conversion differs", text);
    return 0;
}
