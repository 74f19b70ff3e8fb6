// Foot side from advertisement data: the C rule on one payload and the
// whole-advertisement rule the Python face uses.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "protocol/advertisement.h"
#include "zvis.h"

namespace {

using zvis::proto::ManufacturerData;

// Only the first byte counts: 3 gives 3, any other first byte gives 2, and an empty payload gives
// 0, so {255, 3} yields 2 even though its second byte is 3.
TEST(Advertisement, CPayloadRule) {
    struct Case {
        std::vector<uint8_t> payload;
        uint8_t want;
    };
    const Case cases[] = {{{}, 0}, {{3}, 3}, {{3, 1}, 3}, {{1}, 2}, {{2}, 2}, {{0}, 2}, {{4}, 2}, {{255, 3}, 2}};
    for (const auto& c : cases) {
        // An empty payload is printed as -1, so its failure line differs from any real first byte.
        EXPECT_EQ(zvis_parse_foot_side(c.payload.data(), c.payload.size()), c.want)
            << (c.payload.empty() ? -1 : c.payload[0]);
    }
    const uint8_t three = 3;
    // A null pointer with a non-zero length and a real byte with length 0 both read as empty and
    // give 0.
    EXPECT_EQ(zvis_parse_foot_side(nullptr, 1), 0);
    EXPECT_EQ(zvis_parse_foot_side(&three, 0), 0);
}

// The 0x565A entry is read first, and the 0x5202 entry only when it gives no side; unlike the C
// rule, a code such as 0, 4 or 7 yields no side instead of 2.
TEST(Advertisement, ManufacturerDataRule) {
    struct Case {
        const char* name;
        ManufacturerData data;
        std::optional<uint8_t> want;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"current right", {{0x565A, {3}}}, 3},
        {"current left, later bytes ignored", {{0x565A, {1, 255}}}, 2},
        {"current 2", {{0x565A, {2}}}, 2},
        {"unknown code falls back to legacy", {{0x565A, {7}}, {0x5202, {3}}}, 3},
        {"empty current falls back to legacy", {{0x565A, {}}, {0x5202, {2}}}, 2},
        {"current wins over legacy", {{0x565A, {3}}, {0x5202, {1}}}, 3},
        {"legacy unknown code", {{0x5202, {9}}}, std::nullopt},
        {"legacy empty", {{0x5202, {}}}, std::nullopt},
        {"code 0 is not left here", {{0x565A, {0}}}, std::nullopt},
        {"code 4", {{0x565A, {4}}}, std::nullopt},
        {"other companies ignored", {{0x004C, {3}}, {0x5203, {2}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(zvis::proto::foot_side_of_manufacturer_data(c.data), c.want) << c.name;
}

}  // namespace
