/*
 * Checks dfu::crc32 against the CRC-32 check value for "123456789", 0 for empty input, and zlib's
 * crc32 over slices of a make_image buffer taken at several lengths and starts, including
 * unaligned ones.
 */
#include "dfu/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string_view>
#include <vector>

#include "scripted_device.h"

namespace zvis::dfu {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32, CheckValueAndEmpty) {
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(Crc32, MatchesZlibOnImagesAndChunks) {
    const std::vector<uint8_t> image = test::make_image(10240 + 37);
    for (size_t len : {size_t{1}, size_t{7}, size_t{488}, size_t{512}, size_t{4096}, image.size()}) {
        for (size_t start : {size_t{0}, size_t{3}, size_t{512}}) {
            // Slices that would run past the 10277-byte image are skipped, such as the whole-image
            // length starting at 3 or 512.
            if (start + len > image.size()) continue;
            const auto part = std::span(image).subspan(start, len);
            const auto expected = static_cast<uint32_t>(::crc32(0L, part.data(), static_cast<uInt>(part.size())));
            EXPECT_EQ(crc32(part), expected) << "len " << len << " start " << start;
        }
    }
}

}  // namespace
}  // namespace zvis::dfu
