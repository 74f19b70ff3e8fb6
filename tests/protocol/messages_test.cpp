/*
 * Checks the protobuf encoder and decoder for InsoleReq and InsoleResp against fixed byte forms,
 * round trips and malformed input. Encoding tests compare the hex of encode's output with expected
 * bytes, check that encoded_size predicts the length, then decode the expected bytes back and
 * require an equal message. Decoding tests feed hand-built payloads to decode, which either
 * succeeds or returns an error whose message, after a common prefix, names the field path from
 * innermost to outermost. A reused output message is shown to be reset between decodes while
 * keeping its vector storage.
 */
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace zvis::proto {
namespace {

// Each int is narrowed to uint8_t, so character literals and hex values can be mixed in one list;
// a value above 255 would wrap.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

// Renders bytes as space-separated uppercase hex pairs so a failed EXPECT_EQ prints a readable
// diff; for example {0x08, 0xFF} gives "08 FF", and an empty vector gives an empty string.
std::string hex(const std::vector<uint8_t>& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        if (!s.empty()) s += ' ';
        // High nibble first, then low nibble, so every byte is always two characters.
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

// A failed decode is recorded as a non-fatal failure with the decoder's message, but the output is
// still returned, so the caller's own comparison reports as well.
InsoleResp decode_ok(const std::vector<uint8_t>& payload) {
    InsoleResp out;
    auto decoded = decode(payload, out);
    EXPECT_TRUE(decoded) << decoded.error().message;
    return out;
}

// ---- encoding: the fixed byte forms -------------------------------------------

TEST(EncodeRequest, FixedByteForms) {
    // Each request sets a different kind of field: a small scalar with a bool, a large uint64
    // needing a multi-byte varint, a sub-message, a present but default sub-message, byte data
    // with a flag, and nested configs.
    InsoleReq battery;
    battery.msg_id = 1;
    battery.get_battery_data = true;

    InsoleReq stamped = battery;
    stamped.timestamp_ms = 1720000000000;

    InsoleReq stream;
    stream.stream_control = StreamControl{STREAM_START};

    InsoleReq empty_stream;  // present but all default: key + zero length
    empty_stream.stream_control = StreamControl{};

    InsoleReq ota;
    ota.ota_cmd = OtaCmd{};
    ota.ota_cmd->cmd = OTA_CMD_START;
    ota.ota_data = OtaData{};
    ota.ota_data->data = {0xAA, 0xBB};
    ota.ota_data->is_last = true;

    InsoleReq config;
    config.set_sensor_config = SensorConfig{};
    config.set_sensor_config->pressure_config = PressureConfig{true, 50, MODE_BOTH};
    config.set_factory_config = FactoryConfig{};
    config.set_factory_config->factory_key = "k";

    struct Case {
        const char* name;
        InsoleReq msg;
        std::vector<uint8_t> expected;
    };
    // Default-valued scalars are omitted, while a set optional sub-message is always written, even
    // when empty, as its key and a zero length; the fully default message encodes to no bytes.
    const Case cases[] = {
        {"battery", battery, bytes({0x08, 0x01, 0x60, 0x01})},
        {"timestamp", stamped, bytes({0x08, 0x01, 0x10, 0x80, 0xE0, 0xF4, 0xBF, 0x87, 0x32, 0x60, 0x01})},
        {"stream_control", stream, bytes({0xFA, 0x01, 0x02, 0x08, 0x01})},
        {"empty stream_control", empty_stream, bytes({0xFA, 0x01, 0x00})},
        {"ota", ota, bytes({0x92, 0x03, 0x02, 0x08, 0x01, 0x9A, 0x03, 0x06, 0x12, 0x02, 0xAA, 0xBB, 0x18, 0x01})},
        {"config", config,
         bytes({0xF2, 0x01, 0x08, 0x12, 0x06, 0x08, 0x01, 0x10, 0x32, 0x18, 0x02, 0x82, 0x02, 0x03, 0x3A, 0x01, 'k'})},
        {"empty", InsoleReq{}, {}},
    };
    // Each case is checked three ways: the predicted size, the exact bytes, and that decoding the
    // expected bytes yields an equal message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded_size(c.msg), c.expected.size());
        EXPECT_EQ(hex(encode(c.msg)), hex(c.expected));
        InsoleReq back;
        auto decoded = decode(c.expected, back);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(back, c.msg);
    }
}

// Response cases cover an empty sub-message, negative int32, field numbers needing two-byte keys,
// packed repeated fields and float scales.
TEST(EncodeResponse, FixedByteForms) {
    InsoleResp status;
    status.device_status = DeviceStatus{};

    InsoleResp negative;
    negative.sensor_data = SensorData{};
    negative.sensor_data->imu_data = ImuData{};
    // A negative int32 is sign-extended to 64 bits on the wire, so -1 takes ten varint bytes.
    negative.sensor_data->imu_data->acc_x = -1;

    InsoleResp high_keys;
    high_keys.sensor_data = SensorData{};
    high_keys.device_event = DeviceEvent{};
    // These three sub-messages stay empty so only their two-byte keys and zero lengths are
    // written.
    high_keys.ota_resp = OtaResp{};

    InsoleResp packed;
    packed.sensor_data = SensorData{};
    packed.sensor_data->pressure_data = PressureData{};
    // The repeated int32 is packed into one length-delimited block: 1 takes one varint byte, 300
    // two and -1 ten, so the block holds 13 bytes.
    packed.sensor_data->pressure_data->pressure = {1, 300, -1};
    // The zero middle field of BatteryData is omitted, so only the first and last values appear.
    packed.sensor_data->battery_data = BatteryData{80, 0, BATTERY_STATUS_CHARGING};

    InsoleResp scales;  // 0.0 and -0.0 are defaults; NaN and 1.0 are written
    scales.sensor_data = SensorData{};
    scales.sensor_data->imu_data = ImuData{};
    scales.sensor_data->imu_data->acc_scale = -0.0f;
    // gyro_scale is the only float written: a key followed by four little-endian bytes.
    scales.sensor_data->imu_data->gyro_scale = 1.0f;

    struct Case {
        const char* name;
        InsoleResp msg;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"device_status empty", status, bytes({0x72, 0x00})},
        {"acc_x -1", negative,
         bytes({0xF2, 0x01, 0x0D, 0x52, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"two-byte keys", high_keys, bytes({0xF2, 0x01, 0x00, 0xFA, 0x01, 0x00, 0x92, 0x03, 0x00})},
        {"packed", packed, bytes({0xF2, 0x01, 0x18, 0x5A, 0x0F, 0x0A, 0x0D, 0x01, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xA2, 0x01, 0x04, 0x08, 0x50, 0x18, 0x01})},
        {"scales", scales, bytes({0xF2, 0x01, 0x07, 0x52, 0x05, 0x75, 0x00, 0x00, 0x80, 0x3F})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded_size(c.msg), c.expected.size());
        EXPECT_EQ(hex(encode(c.msg)), hex(c.expected));
        InsoleResp back = decode_ok(c.expected);
        // -0.0 is not written, so it comes back as +0.0 (equal under ==).
        EXPECT_EQ(back, c.msg);
    }
}

TEST(EncodeResponse, AppendsToExistingBuffer) {
    InsoleResp msg;
    msg.msg_id = 5;
    std::vector<uint8_t> out = {0xEE};
    // This overload appends after the bytes already in the vector instead of clearing it.
    encode(msg, out);
    EXPECT_EQ(out, bytes({0xEE, 0x08, 0x05}));
}

TEST(EncodeResponse, NanScaleIsWrittenAndReadBack) {
    InsoleResp msg;
    msg.sensor_data = SensorData{};
    msg.sensor_data->imu_data = ImuData{};
    msg.sensor_data->imu_data->acc_scale = std::numeric_limits<float>::quiet_NaN();
    // Ten bytes are the two-byte sensor_data key, its length, the imu_data key, its length, then
    // the float key and four value bytes, so index 5 holds the float's key.
    const auto wire = encode(msg);
    ASSERT_EQ(wire.size(), 10u);
    EXPECT_EQ(wire[5], 0x6D);  // field 13, fixed32
    const InsoleResp back = decode_ok(wire);
    ASSERT_TRUE(back.sensor_data && back.sensor_data->imu_data);
    // NaN never equals itself, so it is checked with isnan rather than by comparing messages; it
    // is written because it is not the zero default.
    EXPECT_TRUE(std::isnan(back.sensor_data->imu_data->acc_scale));
    EXPECT_EQ(back.sensor_data->imu_data->gyro_scale, 0.0f);
}

// Boundary values: all-ones unsigned fields, the minimum int32, a 300-byte string whose length
// needs a two-byte varint, multibyte UTF-8 text and extreme offsets; only the size prediction and
// the round trip are checked, not exact bytes.
TEST(EncodeResponse, ExtremeValuesRoundTrip) {
    InsoleResp msg;
    msg.msg_id = 0xFFFFFFFF;
    msg.err_code = std::numeric_limits<int32_t>::min();
    msg.runtime_info = RuntimeInfo{0xFFFFFFFFFFFFFFFFull, 1};
    msg.device_info = DeviceInfo{};
    msg.device_info->serial_number = std::string(300, 'x');  // two-byte length
    msg.device_info->mac = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    msg.sensor_config = SensorConfig{};
    msg.sensor_config->imu_config = ImuConfig{true, false, 100, MODE_RAW, ImuOffset{-5, 0, 7, 0, 0, -2147483647}};
    msg.sensor_config->shear_config = ShearConfig{false, 0, 0, ShearOffset{}};
    msg.factory_config = FactoryConfig{"sn", DEVICE_RIGHT, "m", "aa:bb", "key"};
    msg.sensor_data = SensorData{};
    msg.sensor_data->shear_data = ShearData{{-3, 0, 3}, {}, {1}, {std::numeric_limits<int32_t>::max()}};
    const auto wire = encode(msg);
    EXPECT_EQ(wire.size(), encoded_size(msg));
    EXPECT_EQ(decode_ok(wire), msg);
}

// ---- decoding -----------------------------------------------------------------

TEST(DecodeResponse, EmptyPayloadHasEverythingAbsent) {
    InsoleResp out;
    out.msg_id = 9;  // decode starts from the default message
    out.sensor_data = SensorData{};
    // An empty payload is valid and clears every field, including the sub-message set above.
    ASSERT_TRUE(decode({}, out));
    EXPECT_EQ(out, InsoleResp{});
}

TEST(DecodeResponse, EnumerationValuesOutsideTheTableStayNumbers) {
    // err_code 9, sensor_data.device_id 1, ota_resp.state 6, device_event.type 42
    const InsoleResp m = decode_ok(
        bytes({0x10, 0x09, 0xF2, 0x01, 0x02, 0x08, 0x01, 0xFA, 0x01, 0x02, 0x10, 0x2A, 0x92, 0x03, 0x02, 0x08, 0x06}));
    // Enumeration-typed fields are held as plain int32, so values with no named constant decode
    // without error and keep their number.
    EXPECT_EQ(m.err_code, 9);
    ASSERT_TRUE(m.sensor_data);
    EXPECT_EQ(m.sensor_data->device_id, 1);
    ASSERT_TRUE(m.device_event);
    EXPECT_EQ(m.device_event->type, 42);
    ASSERT_TRUE(m.ota_resp);
    EXPECT_EQ(m.ota_resp->state, 6);
}

TEST(DecodeResponse, UnknownFieldsAreSkippedByWireType) {
    // factory_config { serial "a", 5: varint 7, 6: "zz", 9: fixed64, 10: fixed32,
    // 11: group{ 1: varint }, factory_key "k" } and a top-level unknown field 99.
    const InsoleResp m = decode_ok(bytes({
        0x7A, 0x1E,                             // factory_config, 30 bytes
        0x0A, 0x01, 'a',                        // serial_number
        0x28, 0x07,                             // 5: varint
        0x32, 0x02, 'z',  'z',                  // 6: bytes
        0x49, 1,    2,    3,    4, 5, 6, 7, 8,  // 9: fixed64
        0x55, 1,    2,    3,    4,              // 10: fixed32
        0x5B, 0x08, 0x01, 0x5C,                 // 11: group { 1: 1 }
        0x3A, 0x01, 'k',                        // factory_key
        0x98, 0x06, 0x01,                       // 99: varint (top level)
    }));
    // Unknown fields of every wire type, including a group read up to its matching end tag, are
    // skipped inside the sub-message and at the top level without disturbing the known fields
    // around them.
    ASSERT_TRUE(m.factory_config);
    // Fields that were not sent keep their defaults: zero and empty strings.
    EXPECT_EQ(*m.factory_config, (FactoryConfig{"a", 0, "", "", "k"}));
}

TEST(DecodeResponse, UnpackedRepeatedEqualsPacked) {
    // A packed block of 1, 2, 1000 and 0 is five bytes because 1000 needs two varint bytes; the
    // unpacked form repeats a varint key before each element.
    const auto packed = bytes({0xF2, 0x01, 0x09, 0x5A, 0x07, 0x0A, 0x05, 0x01, 0x02, 0xE8, 0x07, 0x00});
    const auto unpacked = bytes({0xF2, 0x01, 0x0B, 0x5A, 0x09, 0x08, 0x01, 0x08, 0x02, 0x08, 0xE8, 0x07, 0x08, 0x00});
    // Both forms may also be mixed; elements are appended in order.
    const auto mixed = bytes({0xF2, 0x01, 0x08, 0x5A, 0x06, 0x08, 0x01, 0x0A, 0x02, 0x02, 0x00});
    const InsoleResp a = decode_ok(packed);
    ASSERT_TRUE(a.sensor_data && a.sensor_data->pressure_data);
    EXPECT_EQ(a.sensor_data->pressure_data->pressure, (std::vector<int32_t>{1, 2, 1000, 0}));
    EXPECT_EQ(decode_ok(unpacked), a);
    const InsoleResp c = decode_ok(mixed);
    ASSERT_TRUE(c.sensor_data && c.sensor_data->pressure_data);
    EXPECT_EQ(c.sensor_data->pressure_data->pressure, (std::vector<int32_t>{1, 2, 0}));
    // The mixed payload fills only pressure, showing both encodings feed the same field and leave
    // the neighbouring list alone.
    EXPECT_EQ(c.sensor_data->pressure_data->raw_pressure, (std::vector<int32_t>{}));
}

TEST(DecodeResponse, RepeatedSubMessagesMergeAndScalarsKeepTheLast) {
    const InsoleResp m = decode_ok(bytes({
        0x08, 0x01,                                // msg_id 1
        0x62, 0x02, 0x08, 0x32,                    // battery_data { pct 50 }
        0x62, 0x02, 0x10, 0x64,                    // battery_data { mv 100 }
        0x62, 0x02, 0x08, 0x33,                    // battery_data { pct 51 }
        0x08, 0x02,                                // msg_id 2
        0xF2, 0x01, 0x04, 0x5A, 0x02, 0x08, 0x05,  // sensor_data.pressure_data { 5 }
        0xF2, 0x01, 0x04, 0x5A, 0x02, 0x08, 0x06,  // sensor_data.pressure_data { 6 }
    }));
    // Scalars keep the last value seen, repeated occurrences of a sub-message merge field by
    // field, and repeated elements from merged sub-messages concatenate.
    EXPECT_EQ(m.msg_id, 2u);
    ASSERT_TRUE(m.battery_data);
    // Merging gives 51 from the last record overwriting 50, 100 kept from the middle record, and a
    // status still 0.
    EXPECT_EQ(*m.battery_data, (BatteryData{51, 100, 0}));
    ASSERT_TRUE(m.sensor_data && m.sensor_data->pressure_data);
    EXPECT_EQ(m.sensor_data->pressure_data->pressure, (std::vector<int32_t>{5, 6}));
}

TEST(DecodeResponse, IntegersKeepTheLow32Bits) {
    // msg_id = 2^32 + 7 (uint32), err_code = 2^33 - 1 (int32: -1)
    const InsoleResp m = decode_ok(bytes({0x08, 0x87, 0x80, 0x80, 0x80, 0x10, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}));
    // Over-wide varints are truncated, not rejected; for err_code the low 32 bits are all ones,
    // read as -1 in two's complement.
    EXPECT_EQ(m.msg_id, 7u);
    EXPECT_EQ(m.err_code, -1);
}

TEST(DecodeResponse, NonCanonicalButValidEncodingsAreAccepted) {
    // A key with a redundant continuation byte, a true bool written as 2, a
    // ten-byte varint whose last byte is 0 or 1.
    const InsoleResp m = decode_ok(bytes({
        0x88, 0x00, 0x03,                                                  // msg_id 3, padded key
        0x72, 0x02, 0x08, 0x02,                                            // is_wearing = 2
        0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01,  // err_code, 10 bytes
    }));
    EXPECT_EQ(m.msg_id, 3u);
    ASSERT_TRUE(m.device_status);
    // Any nonzero varint reads as true.
    EXPECT_TRUE(m.device_status->is_wearing);
    // The ten-byte varint has only bit 63 set, that is 2^63, whose low 32 bits are all zero.
    EXPECT_EQ(m.err_code, 0);
}

TEST(DecodeResponse, ReusedOutputIsResetBetweenMessages) {
    InsoleResp full;
    full.msg_id = 3;
    full.battery_data = BatteryData{1, 2, 3};
    full.sensor_data = SensorData{};
    full.sensor_data->pressure_data = PressureData{std::vector<int32_t>(48, 7), {1, 2}};
    full.sensor_data->shear_data = ShearData{{1, 2, 3}, std::vector<int32_t>(20, 5), {}, {}};

    InsoleResp small;
    small.sensor_data = SensorData{};
    small.sensor_data->pressure_data = PressureData{{9}, {}};
    small.sensor_data->shear_data = ShearData{{}, {7}, {}, {}};

    InsoleResp out;
    ASSERT_TRUE(decode(encode(full), out));
    EXPECT_EQ(out, full);
    // Buffer addresses are saved so the next decode can be shown to clear and refill the same
    // vectors; small has fewer elements than full, so no growth is needed.
    const int32_t* storage = out.sensor_data->pressure_data->pressure.data();
    const int32_t* shear_storage = out.sensor_data->shear_data->shear_force_y.data();
    ASSERT_TRUE(decode(encode(small), out));
    EXPECT_EQ(out, small);
    // The lists of the previous sample are reused, not reallocated.
    EXPECT_EQ(out.sensor_data->pressure_data->pressure.data(), storage);
    EXPECT_EQ(out.sensor_data->shear_data->shear_force_y.data(), shear_storage);
    // An empty payload after a full one resets everything to defaults.
    ASSERT_TRUE(decode({}, out));
    EXPECT_EQ(out, InsoleResp{});
}

// ---- hostile input -------------------------------------------------------------

const std::string kPrefix = "failed to decode Protobuf message: ";

// The expected text lists field names from innermost to outermost, joined by colons, before the
// reason.
struct BadCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::string error;  // after the common prefix
};

// Builds the given number of start-group tags followed by as many end-group tags for field 9,
// which the top level treats as unknown, so nesting depth is tested without a known message.
std::vector<uint8_t> nested_groups(int levels) {
    std::vector<uint8_t> v;
    for (int i = 0; i < levels; ++i) v.push_back(0x4B);  // field 9, start group
    for (int i = 0; i < levels; ++i) v.push_back(0x4C);  // field 9, end group
    return v;
}

// Wraps body as a length-delimited device_status field; the length is a varint written seven bits
// per byte, low bits first, with the high bit set on every byte but the last, so 200 gives 0xC8
// 0x01.
std::vector<uint8_t> inside_device_status(std::vector<uint8_t> body) {
    std::vector<uint8_t> v = {0x72};
    for (size_t n = body.size();; n >>= 7) {
        if (n < 0x80) {
            v.push_back(static_cast<uint8_t>(n));
            break;
        }
        // The cast keeps only the low eight bits, which are the next seven length bits plus the
        // continuation bit.
        v.push_back(static_cast<uint8_t>(n | 0x80));
    }
    v.insert(v.end(), body.begin(), body.end());
    return v;
}

TEST(DecodeResponse, HostileInputGivesItsExactError) {
    // Covers malformed varints, keys and tags, lengths past the end, wrong wire types for known
    // fields, invalid UTF-8, broken groups and nesting past the limit.
    const BadCase cases[] = {
        {"truncated key", bytes({0x88}), "invalid varint"},
        {"truncated value", bytes({0x08, 0x80}), "InsoleResp.msg_id: invalid varint"},
        {"eleven-byte varint", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "InsoleResp.msg_id: invalid varint"},
        {"tenth byte 2", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
         "InsoleResp.msg_id: invalid varint"},
        {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
        {"field 0", bytes({0x00, 0x01}), "invalid tag value: 0"},
        {"field 0 length-delimited", bytes({0x02, 0x00}), "invalid tag value: 0"},
        {"wire type 6", bytes({0x0E}), "invalid wire type value: 6"},
        {"wire type 7", bytes({0x7F}), "invalid wire type value: 7"},
        {"length past end", bytes({0x72, 0x03, 0x08, 0x01}), "InsoleResp.device_status: buffer underflow"},
        {"huge length", bytes({0xF2, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "InsoleResp.sensor_data: buffer underflow"},
        {"huge packed length", bytes({0xF2, 0x01, 0x08, 0x5A, 0x06, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         "PressureData.pressure: SensorData.pressure_data: InsoleResp.sensor_data: buffer underflow"},
        {"unknown length past end", bytes({0x9A, 0x06, 0x05, 0x00}), "buffer underflow"},
        {"truncated fixed32", bytes({0xF2, 0x01, 0x05, 0x52, 0x03, 0x6D, 0x00, 0x00}),
         "ImuData.acc_scale: SensorData.imu_data: InsoleResp.sensor_data: buffer underflow"},
        {"truncated unknown fixed64", bytes({0x49, 1, 2, 3}), "buffer underflow"},
        {"truncated unknown fixed32", bytes({0x4D, 1, 2, 3}), "buffer underflow"},
        {"inner varint truncated", bytes({0xF2, 0x01, 0x04, 0x52, 0x02, 0x08, 0x80}),
         "ImuData.acc_x: SensorData.imu_data: InsoleResp.sensor_data: invalid varint"},
        {"inner key truncated", bytes({0xF2, 0x01, 0x03, 0x52, 0x01, 0x80}),
         "SensorData.imu_data: InsoleResp.sensor_data: invalid varint"},
        {"packed element truncated", bytes({0xF2, 0x01, 0x05, 0x5A, 0x03, 0x0A, 0x01, 0x80}),
         "PressureData.pressure: SensorData.pressure_data: InsoleResp.sensor_data: invalid varint"},
        {"varint as sub-message", bytes({0x70, 0x01}),
         "InsoleResp.device_status: invalid wire type: Varint (expected LengthDelimited)"},
        {"sub-message as varint", bytes({0x0A, 0x00}),
         "InsoleResp.msg_id: invalid wire type: LengthDelimited (expected Varint)"},
        {"fixed32 as int32", inside_device_status({0x0D, 0, 0, 0, 0}),
         "DeviceStatus.is_wearing: InsoleResp.device_status: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"varint as float", bytes({0xF2, 0x01, 0x04, 0x52, 0x02, 0x70, 0x01}),
         "ImuData.gyro_scale: SensorData.imu_data: InsoleResp.sensor_data: invalid wire type: Varint "
         "(expected ThirtyTwoBit)"},
        {"fixed64 as repeated", bytes({0xF2, 0x01, 0x0B, 0x62, 0x09, 0x19, 0, 0, 0, 0, 0, 0, 0, 0}),
         "ShearData.raw_shear_x: SensorData.shear_data: InsoleResp.sensor_data: invalid wire type: "
         "SixtyFourBit (expected Varint)"},
        {"group as string", bytes({0x53, 0x54}),
         "InsoleResp.device_info: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"invalid UTF-8", bytes({0x52, 0x03, 0x12, 0x01, 0xFF}),
         "DeviceInfo.serial_number: InsoleResp.device_info: invalid string value: data is not UTF-8 encoded"},
        {"surrogate in UTF-8", bytes({0x7A, 0x05, 0x3A, 0x03, 0xED, 0xA0, 0x80}),
         "FactoryConfig.factory_key: InsoleResp.factory_config: invalid string value: data is not UTF-8 "
         "encoded"},
        {"lone end group", bytes({0x4C}), "unexpected end group tag"},
        {"mismatched end group", bytes({0x4B, 0x54}), "unexpected end group tag"},
        {"unterminated group", bytes({0x4B, 0x08, 0x01}), "buffer underflow"},
        {"101 nested groups", nested_groups(101), "recursion limit reached"},
        {"deep groups in a sub-message", inside_device_status(nested_groups(100)),
         "InsoleResp.device_status: recursion limit reached"},
    };
    // Every payload must fail with the exact message; failures while reading a key or an unknown
    // field carry only the path of the enclosing known sub-message, or none at the top level.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InsoleResp out;
        const auto decoded = decode(c.payload, out);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, kPrefix + c.error);
    }
}

TEST(DecodeResponse, NestingUpToTheLimitIsAccepted) {
    // 100 levels below the envelope are allowed; the 101st is refused above.
    InsoleResp out;
    // One hundred groups at the top level pass, one more than the hostile cases' 101 would fail.
    const auto decoded = decode(nested_groups(100), out);
    EXPECT_TRUE(decoded) << decoded.error().message;
    // The same limit counts sub-message levels: 99 groups below device_status.
    EXPECT_TRUE(decode(inside_device_status(nested_groups(99)), out));
}

TEST(DecodeRequest, ErrorsNameTheRequestFields) {
    // Request decoding uses the same error format with InsoleReq field names, here down to four
    // levels for the IMU offset.
    const BadCase cases[] = {
        {"ota data length", bytes({0x9A, 0x03, 0x02, 0x12, 0x05}),
         "OtaData.data: InsoleReq.ota_data: buffer underflow"},
        {"timestamp as fixed32", bytes({0x15, 0, 0, 0, 0}),
         "InsoleReq.timestamp_ms: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"imu offset", bytes({0xF2, 0x01, 0x06, 0x0A, 0x04, 0x2A, 0x02, 0x18, 0x80}),
         "ImuOffset.acc_offset_z: ImuConfig.imu_offset: SensorConfig.imu_config: "
         "InsoleReq.set_sensor_config: invalid varint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InsoleReq out;
        const auto decoded = decode(c.payload, out);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, kPrefix + c.error);
    }
}

}  // namespace
}  // namespace zvis::proto
