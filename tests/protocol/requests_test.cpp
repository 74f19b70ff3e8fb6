/*
 * Checks build_request, which wraps an encoded InsoleReq in a frame, and the helpers that turn
 * mode names into RequestArgs values. Frames are split back with decode_frame to compare header
 * fields and payload bytes; a timestamp of 0 leaves the timestamp field out so payloads are fixed.
 * Other tests cover stamping from the system clock when no timestamp is passed, the payload size
 * limit, ASCII case-insensitive mode parsing, escaping in the invalid-mode message and the order
 * in which apply_mode_names validates.
 */
#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zvis::proto {
namespace {

using Bytes = std::vector<uint8_t>;

// A build failure is recorded as a non-fatal failure and yields an empty vector, so the caller's
// comparison fails too.
Bytes frame_of(RequestKind kind, const RequestArgs& args, uint64_t timestamp_ms) {
    auto result = build_request(kind, args, timestamp_ms);
    if (!result) ADD_FAILURE() << result.error().message;
    return result ? std::move(result).value() : Bytes{};
}

// Expects both a successful decode and no CRC error; on decode failure a default DecodedFrame is
// returned so comparisons fail instead of crashing.
DecodedFrame split(const Bytes& frame) {
    auto decoded = decode_frame(frame);
    EXPECT_TRUE(decoded);
    if (!decoded) return {};
    const auto& f = decoded.value();
    EXPECT_FALSE(f.crc_error);
    return f;
}

RequestArgs msg1() {
    RequestArgs a;
    a.msg_id = 1;
    return a;
}

RequestArgs rate(uint32_t hz) {
    RequestArgs a = msg1();
    a.sample_rate_hz = hz;
    return a;
}

TEST(BuildRequest, WorkedExampleWithFixedClock) {
    // The 11-byte payload matches the timestamped battery request of the message tests, and its
    // length appears in the header low byte first.
    const Bytes expected = {0x5A, 0x56, 0x52, 0x4B, 0x02, 0x21, 0x0B, 0x00, 0x01, 0x02, 0x00, 0x08,
                            0x01, 0x10, 0x80, 0xE0, 0xF4, 0xBF, 0x87, 0x32, 0x60, 0x01, 0x8E, 0xA3};
    EXPECT_EQ(frame_of(RequestKind::Battery, msg1(), 1720000000000), expected);
}

// With timestamp 0 the field is left out, so the payloads are fixed bytes.
TEST(BuildRequest, PayloadOfEveryKind) {
    // Enabling at 50 Hz writes a sensor config with three parts followed by a start-stream
    // command, which is the last five bytes.
    const Bytes enable50 = {0x08, 0x01, 0xF2, 0x01, 0x14, 0x0A, 0x06, 0x08, 0x01, 0x10, 0x01, 0x18, 0x32, 0x12, 0x06,
                            0x08, 0x01, 0x10, 0x32, 0x18, 0x01, 0x1A, 0x02, 0x10, 0x32, 0xFA, 0x01, 0x02, 0x08, 0x01};
    const Bytes config50(enable50.begin(), enable50.end() - 5);  // without the stream command

    RequestArgs stream_defaults = rate(kDefaultSampleRateHz);
    RequestArgs no_start = stream_defaults;
    // Without start_stream, SensorStreamConfig drops the trailing stream command and equals the
    // SetSensorConfig payload.
    no_start.start_stream = false;
    RequestArgs custom = rate(100);
    custom.pressure_mode = MODE_BOTH;
    custom.shear_mode = MODE_RAW;
    custom.imu_mode = MODE_BOTH;
    custom.pressure_enabled = false;
    custom.shear_enabled = true;
    custom.acc_enabled = false;
    custom.gyro_enabled = true;
    RequestArgs factory = msg1();
    factory.factory = FactoryConfig{"S1", 7, "", "", "k"};

    struct Case {
        const char* name;
        RequestKind kind;
        RequestArgs args;
        Bytes payload;
    };
    // Each simple query writes msg_id 1 plus one boolean field set to true; at rate 0 the trailing
    // stream command matches the stop case.
    const Case cases[] = {
        {"battery", RequestKind::Battery, msg1(), {0x08, 0x01, 0x60, 0x01}},
        {"device info", RequestKind::DeviceInfo, msg1(), {0x08, 0x01, 0x50, 0x01}},
        {"runtime info", RequestKind::RuntimeInfo, msg1(), {0x08, 0x01, 0x58, 0x01}},
        {"sensor config", RequestKind::SensorConfig, msg1(), {0x08, 0x01, 0x68, 0x01}},
        {"device status", RequestKind::DeviceStatus, msg1(), {0x08, 0x01, 0x70, 0x01}},
        {"get factory config", RequestKind::GetFactoryConfig, msg1(), {0x08, 0x01, 0x78, 0x01}},
        {"set factory config",
         RequestKind::SetFactoryConfig,
         factory,
         {0x08, 0x01, 0x82, 0x02, 0x09, 0x0A, 0x02, 'S', '1', 0x10, 0x07, 0x3A, 0x01, 'k'}},
        {"start", RequestKind::StartStream, msg1(), {0x08, 0x01, 0xFA, 0x01, 0x02, 0x08, 0x01}},
        {"stop", RequestKind::StopStream, msg1(), {0x08, 0x01, 0xFA, 0x01, 0x02, 0x08, 0x02}},
        {"enable 50 Hz", RequestKind::EnableSensorStream, rate(50), enable50},
        {"enable rate 0",
         RequestKind::EnableSensorStream,
         rate(0),
         {0x08, 0x01, 0xF2, 0x01, 0x08, 0x0A, 0x00, 0x12, 0x02, 0x18, 0x01, 0x1A, 0x00, 0xFA, 0x01, 0x02, 0x08, 0x02}},
        {"set config 50 Hz", RequestKind::SetSensorConfig, rate(50), config50},
        {"stream config defaults", RequestKind::SensorStreamConfig, stream_defaults, enable50},
        {"stream config, no start", RequestKind::SensorStreamConfig, no_start, config50},
        {"stream config, every choice flipped",
         RequestKind::SensorStreamConfig,
         custom,
         {0x08, 0x01, 0xF2, 0x01, 0x16, 0x0A, 0x06, 0x10, 0x01, 0x18, 0x64, 0x20, 0x02, 0x12, 0x04, 0x10,
          0x64, 0x18, 0x02, 0x1A, 0x06, 0x08, 0x01, 0x10, 0x64, 0x18, 0x01, 0xFA, 0x01, 0x02, 0x08, 0x01}},
    };
    for (const auto& c : cases) {
        const DecodedFrame f = split(frame_of(c.kind, c.args, 0));
        EXPECT_EQ(f.payload, c.payload) << c.name;
        // Every header carries the same constant fields and the payload length, with source 1 and
        // destination 2 by default.
        EXPECT_EQ(f.header, (FrameHeader{2, 0x21, uint16_t(c.payload.size()), 1, 2, 0})) << c.name;
    }
}

TEST(BuildRequest, HeaderCarriesDestination) {
    // dest_id changes only the destination byte; source stays 1 and reserved 0 for each value,
    // including 0 and 255.
    for (int dest : {0, 2, 3, 255}) {
        RequestArgs a = msg1();
        a.dest_id = uint8_t(dest);
        const DecodedFrame f = split(frame_of(RequestKind::StopStream, a, 0));
        EXPECT_EQ(f.header.dst_id, uint8_t(dest));
        EXPECT_EQ(f.header.src_id, 1);
        EXPECT_EQ(f.header.reserved, 0);
    }
}

TEST(BuildRequest, StampsWallClock) {
    // Without an explicit timestamp build_request stamps the system clock in milliseconds, so the
    // decoded value must lie between readings taken just before and after.
    const auto ms = [] {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t before = ms();
    auto result = build_request(RequestKind::Battery, msg1());
    const uint64_t after = ms();
    ASSERT_TRUE(result);
    InsoleReq req;
    ASSERT_TRUE(decode(split(result.value()).payload, req));
    EXPECT_GE(req.timestamp_ms, before);
    EXPECT_LE(req.timestamp_ms, after);
    EXPECT_TRUE(req.get_battery_data);
}

TEST(BuildRequest, OversizedFactoryConfigFailsWithFrameError) {
    RequestArgs a = msg1();
    // A 17000-byte serial number pushes the payload above kMaxPayloadLen; the error must report
    // the exact encoded size against the 16384 limit.
    a.factory.serial_number = std::string(17000, 'x');
    const size_t payload_len = encoded_size(make_request(RequestKind::SetFactoryConfig, a, 0));
    ASSERT_GT(payload_len, kMaxPayloadLen);
    auto result = build_request(RequestKind::SetFactoryConfig, a, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "payload too large: " + std::to_string(payload_len) + " > 16384");
}

TEST(ModeNames, Parse) {
    struct Case {
        std::string_view name;
        std::optional<int32_t> mode;
    };
    // Parsing folds ASCII case but otherwise needs an exact match, so surrounding spaces,
    // prefixes, extra letters and an embedded NUL are rejected.
    const Case cases[] = {
        {"calibrated", MODE_CALIBRATED},
        {"raw", MODE_RAW},
        {"both", MODE_BOTH},
        {"RAW", MODE_RAW},
        {"BoTh", MODE_BOTH},
        {"Calibrated", MODE_CALIBRATED},
        {"", std::nullopt},
        {"fast", std::nullopt},
        {"raw ", std::nullopt},
        {" raw", std::nullopt},
        {"ra", std::nullopt},
        {"rawr", std::nullopt},
        {std::string_view("raw\0", 4), std::nullopt},
        {"r\xC3\x81w", std::nullopt},  // only ASCII is folded
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mode(c.name), c.mode) << '"' << c.name << '"';
}

TEST(ModeNames, ErrorTextQuotesTheNameAsGiven) {
    const std::string tail = "; expected 'calibrated', 'raw', or 'both'";
    struct Case {
        std::string_view kind;
        std::string_view name;
        std::string quoted;
    };
    const Case cases[] = {
        {"imu", "fast", R"("fast")"},
        {"pressure", "FAST", R"("FAST")"},
        {"shear", "", R"("")"},
        {"imu", R"(a"b\c)", R"("a\"b\\c")"},
        {"imu", "x\ny\r\tz", R"("x\ny\r\tz")"},
        {"imu", std::string_view("a\0b", 3), R"("a\0b")"},
        {"imu", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"imu", "\xC2\x85|\xC2\xA0", "\"\\u{85}|\xC2\xA0\""},  // C1 control escaped, NBSP kept
        {"imu", "d\xC3\xA9j\xC3\xA0 'vu'", "\"d\xC3\xA9j\xC3\xA0 'vu'\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invalid_mode_message(c.kind, c.name), "invalid " + std::string(c.kind) + " mode " + c.quoted + tail);
    }
}

TEST(ModeNames, ApplyChecksImuThenPressureThenShear) {
    struct Case {
        std::string_view imu, pressure, shear;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"x", "y", "z", invalid_mode_message("imu", "x")},
        {"raw", "y", "z", invalid_mode_message("pressure", "y")},
        {"raw", "both", "z", invalid_mode_message("shear", "z")},
        {"Both", "RAW", "calibrated", std::nullopt},
    };
    for (const auto& c : cases) {
        RequestArgs a;
        // Modes start at 7 so any write shows; in the failing cases imu and pressure stay 7 even
        // when valid, so no mode is assigned until all three names have been checked.
        a.imu_mode = a.pressure_mode = a.shear_mode = 7;
        const auto applied = apply_mode_names(a, c.imu, c.pressure, c.shear);
        EXPECT_EQ(applied.ok(), !c.error);
        if (!applied) {
            EXPECT_EQ(applied.error().message, c.error);
        }
        if (c.error) {
            EXPECT_EQ(a.imu_mode, 7);
            EXPECT_EQ(a.pressure_mode, 7);
        } else {
            EXPECT_EQ(a.imu_mode, MODE_BOTH);
            EXPECT_EQ(a.pressure_mode, MODE_RAW);
            EXPECT_EQ(a.shear_mode, MODE_CALIBRATED);
        }
    }
}

}  // namespace
}  // namespace zvis::proto
