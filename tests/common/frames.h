// Byte and frame helpers shared by the tests: frames made with the kit's own
// encoder and host header, as a device's traffic in the tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace zvis::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The payload in a version-2 frame; a test payload that cannot be framed
// is a broken test, so it stops the program.
inline Bytes framed(const Bytes& payload) {
    Bytes out;
    if (!proto::encode_frame(payload, proto::host_frame_header(), out)) std::abort();
    return out;
}

inline Bytes frame_of(const proto::InsoleResp& resp) { return framed(proto::encode(resp)); }

}  // namespace zvis::test
