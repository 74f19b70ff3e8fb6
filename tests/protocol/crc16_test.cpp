#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zvis::proto {
namespace {

// One bit at a time, straight from the definition of CRC-16/MODBUS.
uint16_t crc16_bitwise(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

TEST(Crc16, MatchesBitwiseReferenceOnRandomInputs) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    // Every length up to a few blocks (all tail lengths, all block counts),
    // then some long ones.
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
    for (size_t n : {127u, 128u, 129u, 1000u, 4093u, 16397u}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (int rep = 0; rep < 4; ++rep) {
            std::vector<uint8_t> data(n);
            for (auto& b : data) b = static_cast<uint8_t>(byte(rng));
            ASSERT_EQ(crc16(data), crc16_bitwise(data)) << "length " << n;
            // And starting at an odd address.
            if (n > 1) {
                const std::vector<uint8_t> tail(data.begin() + 1, data.end());
                ASSERT_EQ(crc16(std::span<const uint8_t>(data).subspan(1)), crc16_bitwise(tail)) << "length " << n;
            }
        }
    }
}

}  // namespace
}  // namespace zvis::proto
