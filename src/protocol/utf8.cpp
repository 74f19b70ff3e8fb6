/*
 * Checks that a byte range is well-formed UTF-8 by walking it one sequence at a time: each lead
 * byte fixes how many continuation bytes follow and the allowed range of the first one.
 */
#include "protocol/utf8.h"

#include <cstdint>

namespace zvis::proto {

bool valid_utf8(const char* data, size_t len) {
    const auto* s = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    while (i < len) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0)
                lo = 0xA0;  // overlong
            else if (c == 0xED)
                hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0)
                lo = 0x90;  // overlong
            else if (c == 0xF4)
                hi = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // Fewer than n bytes follow the lead, e.g. lead 0xE2 with only two bytes left in the
        // range, so the sequence is cut short.
        if (len - i <= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k <= n; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace zvis::proto
