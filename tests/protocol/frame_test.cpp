/*
 * Checks the frame layer. encode_frame wraps a payload in four magic bytes, a version, a frame
 * type, a little-endian payload length and, for version 2, three addressing bytes, then appends a
 * little-endian CRC-16. decode_frame reverses this. Structural faults make decoding fail outright,
 * while a CRC mismatch still yields the frame with crc_error set. Expectations are whole byte
 * images, so any layout change shows up here.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zvis::proto {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(Crc16, CheckValue) {
    constexpr std::string_view s = "123456789";
    // 0x4B37 is the standard CRC-16/MODBUS check value for these nine ASCII digits.
    EXPECT_EQ(crc16({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0x4B37);
}

TEST(EncodeFrame, EmptyPayloadBothHeaderForms) {
    struct Case {
        uint8_t version;
        std::vector<uint8_t> frame;
    };
    // Version 2 adds three addressing bytes, so an empty frame is 13 bytes against 10 for version
    // 1; only the long form decodes with a src_id.
    const Case cases[] = {
        {2, bytes({0x5A, 0x56, 0x52, 0x4B, 0x02, 0x21, 0x00, 0x00, 0x01, 0x02, 0x00, 0x10, 0x52})},
        {1, bytes({0x5A, 0x56, 0x52, 0x4B, 0x01, 0x21, 0x00, 0x00, 0x0B, 0x07})},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        FrameHeader h;
        h.version = c.version;
        ASSERT_TRUE(encode_frame({}, h, out));
        EXPECT_EQ(out, c.frame) << int(c.version);
        auto decoded = decode_frame(out);
        ASSERT_TRUE(decoded);
        const auto& f = decoded.value();
        EXPECT_TRUE(f.payload.empty());
        EXPECT_FALSE(f.crc_error);
        EXPECT_EQ(f.header.src_id.has_value(), c.version == 2);
    }
}

TEST(EncodeFrame, WorkedExampleBatteryRequest) {
    const auto payload = bytes({0x08, 0x01, 0x10, 0x80, 0xE0, 0xF4, 0xBF, 0x87, 0x32, 0x60, 0x01});
    std::vector<uint8_t> out;
    // The default header is version 2. The 11-byte payload shows up as length bytes 0x0B 0x00 at
    // offsets 6 and 7, followed by the payload and the CRC, 24 bytes in all.
    ASSERT_TRUE(encode_frame(payload, FrameHeader{}, out));
    EXPECT_EQ(out, bytes({0x5A, 0x56, 0x52, 0x4B, 0x02, 0x21, 0x0B, 0x00, 0x01, 0x02, 0x00, 0x08,
                          0x01, 0x10, 0x80, 0xE0, 0xF4, 0xBF, 0x87, 0x32, 0x60, 0x01, 0x8E, 0xA3}));
}

TEST(EncodeFrame, PayloadLimit) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> payload(kMaxPayloadLen);
    ASSERT_TRUE(encode_frame(payload, FrameHeader{}, out));
    // A 16384-byte payload plus 11 header bytes and 2 CRC bytes gives 16397.
    EXPECT_EQ(out.size(), 16397u);
    payload.push_back(0);
    out.clear();
    auto framed = encode_frame(payload, FrameHeader{}, out);
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().to_string(), "payload too large: 16385 > 16384");
    // A rejected payload must leave out untouched, so a caller can keep appending to the same
    // buffer.
    EXPECT_TRUE(out.empty());
}

std::string decode_error(const std::vector<uint8_t>& c) {
    auto r = decode_frame(c);
    if (!r) return r.error().to_string();
    const auto& f = r.value();
    // Flattens each outcome to one string: a decode error, a CRC mismatch text or "ok".
    return f.crc_error ? f.crc_error->to_string() : "ok";
}

TEST(DecodeFrame, ErrorsInOrder) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(encode_frame(bytes({0x08, 0x01}), FrameHeader{}, good));

    // Checks run in this order: minimum length (10, the short form), magic, payload limit, then
    // the length the version's header needs. Each later case passes all the earlier checks.
    EXPECT_EQ(decode_error(std::vector<uint8_t>(9, 0)), "invalid frame length: 9");
    EXPECT_EQ(decode_error(std::vector<uint8_t>(10, 0)), "invalid magic bytes");
    auto too_big = good;
    // Bytes 6 and 7 hold the length low byte first, so 0x4001 here is 16385.
    too_big[6] = 0x01;
    too_big[7] = 0x40;  // 16385
    EXPECT_EQ(decode_error(too_big), "payload too large: 16385 > 16384");
    // Version 2 claims the long header, but the length is that of the short form.
    auto short_form = bytes({0x5A, 0x56, 0x52, 0x4B, 0x02, 0x21, 0x00, 0x00, 0x0B, 0x07});
    EXPECT_EQ(decode_error(short_form), "invalid frame length: 10");
    EXPECT_EQ(decode_error(good), "ok");
}

TEST(DecodeFrame, AnyFlippedBitAfterMagicIsACrcMismatch) {
    std::vector<uint8_t> good;
    ASSERT_TRUE(encode_frame(bytes({0x08, 0x01, 0x60, 0x01}), FrameHeader{}, good));
    // The CRC sits in the last two bytes, low byte first.
    const uint16_t stored = static_cast<uint16_t>(good[good.size() - 2] | (good[good.size() - 1] << 8));
    // frame_type (5), addressing bytes (8..10) and payload (11..14).
    for (size_t pos : {5u, 8u, 9u, 10u, 11u, 12u, 13u, 14u}) {
        for (int bit = 0; bit < 8; ++bit) {
            auto bad = good;
            bad[pos] ^= static_cast<uint8_t>(1 << bit);
            auto r = decode_frame(bad);
            ASSERT_TRUE(r) << pos;
            const auto& f = r.value();
            ASSERT_TRUE(f.crc_error) << pos << ":" << bit;
            EXPECT_EQ(f.crc_error->expected, stored);
            EXPECT_NE(f.crc_error->calculated, stored);
            // The caller still gets the payload at its framed length despite the mismatch.
            EXPECT_EQ(f.payload.size(), 4u);
        }
    }
    for (size_t pos = 0; pos < 4; ++pos) {
        auto bad = good;
        bad[pos] ^= 0x10;
        // Magic is checked before the CRC, so a flip there is a hard error rather than a mismatch.
        EXPECT_EQ(decode_error(bad), "invalid magic bytes");
    }
}

}  // namespace
}  // namespace zvis::proto
