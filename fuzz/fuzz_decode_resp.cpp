// Decodes arbitrary bytes as an InsoleResp. Whatever decodes must survive a
// round trip: its encoding has the announced size and decodes again, into a
// fresh record and into the reused one, to a message with the same encoding
// (bytes are compared, not values, so that NaN floats compare equal).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

using namespace zvis::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InsoleResp msg;
    if (auto decoded = decode({data, size}, msg); !decoded) {
        if (std::string_view(decoded.error().message).rfind("failed to decode Protobuf message: ", 0) != 0)
            std::abort();
        return 0;
    }
    const std::vector<uint8_t> once = encode(msg);
    if (once.size() != encoded_size(msg)) std::abort();

    InsoleResp fresh;
    if (!decode(once, fresh)) std::abort();
    if (encode(fresh) != once) std::abort();

    if (!decode(once, msg)) std::abort();  // msg still holds the first decode
    if (encode(msg) != once) std::abort();
    return 0;
}
