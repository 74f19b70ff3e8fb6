/*
 * Lets C hosts call foot_side_of_payload, and returns 0 when the data pointer is null.
 */
#include "protocol/advertisement.h"
#include "zvis.h"

extern "C" {

ZVIS_API uint8_t zvis_parse_foot_side(const uint8_t* data, size_t len) {
    if (data == nullptr) return 0;
    return zvis::proto::foot_side_of_payload(std::span<const uint8_t>(data, len));
}

}  // extern "C"
