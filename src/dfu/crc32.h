// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final complement 0xFFFFFFFF): the checksum of firmware images and chunks.
#pragma once

#include <cstdint>
#include <span>

namespace zvis::dfu {

// The CRC of no bytes is 0.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace zvis::dfu
