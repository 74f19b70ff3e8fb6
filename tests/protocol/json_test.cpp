/*
 * Checks the JSON writer for insole responses. to_json and append_json produce compact text with
 * keys sorted byte-wise, zero and unset fields left out, 64-bit integers quoted, enumerations
 * written as names and non-finite floats as null. write_json fills a reusable buffer and reports
 * the text's length and whether it is plain ASCII. With the derived option, IMU counts are also
 * written scaled, under camelCase and snake_case keys. An enumeration value with no name fails the
 * call with "Invalid variant N", and append_json then leaves its output as it was.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace zvis::proto {
namespace {

// Returns the error message, prefixed, in place of the text, so a failed render shows in the
// EXPECT_EQ diff instead of aborting the test.
std::string text(const InsoleResp& m, bool derived = false) {
    auto r = to_json(m, JsonOptions{derived});
    if (!r) return "error: " + r.error().message;
    return std::move(r).value();
}

// Wraps IMU data in sensor_data, the path every IMU case is written under.
InsoleResp with_imu(ImuData imu) {
    InsoleResp m;
    m.sensor_data.emplace();
    m.sensor_data->imu_data = imu;
    return m;
}

TEST(Json, ExampleMessage) {
    InsoleResp m;
    m.msg_id = 5;
    m.sensor_data.emplace();
    m.sensor_data->device_id = DEVICE_RIGHT;
    m.sensor_data->timestamp_ms = 1000;
    m.sensor_data->seq_num = 7;
    m.sensor_data->imu_data.emplace();
    m.sensor_data->imu_data->acc_x = 100;
    m.sensor_data->imu_data->acc_scale = 0.5f;
    m.sensor_data->pressure_data.emplace();
    m.sensor_data->pressure_data->pressure = {1, 0, -2};
    // Keys follow byte-wise order, not field order: accScale precedes accX, and seqNum and
    // timestampMs follow pressureData. Zero IMU fields are left out, yet a 0 inside a list stays.
    EXPECT_EQ(text(m), R"({"msgId":5,"sensorData":{"deviceId":"DEVICE_RIGHT","imuData":{"accScale":0.5,"accX":100},)"
                       R"("pressureData":{"pressure":[1,0,-2]},"seqNum":7,"timestampMs":1000}})");
}

TEST(Json, DefaultsAndPresence) {
    struct Case {
        const char* name;
        InsoleResp msg;
        const char* expected;
    };
    std::vector<Case> cases;
    // A message with nothing set still writes an empty object.
    cases.push_back({"empty", {}, "{}"});
    {
        InsoleResp m;
        m.device_status.emplace();
        // An emplaced sub-message is written even with every field at its default.
        cases.push_back({"present empty sub-message", m, R"({"deviceStatus":{}})"});
    }
    {
        InsoleResp m;
        m.runtime_info = RuntimeInfo{0, 86400000};
        // uint64 values are written as quoted digits, the protobuf JSON form for 64-bit integers;
        // the zero bootTime is left out.
        cases.push_back({"uint64 as digits", m, R"({"runtimeInfo":{"uptimeMs":"86400000"}})"});
    }
    {
        InsoleResp m;
        m.runtime_info = RuntimeInfo{UINT64_MAX, 0};
        cases.push_back({"uint64 max", m, R"({"runtimeInfo":{"bootTime":"18446744073709551615"}})"});
    }
    {
        ImuData imu;
        // NaN and either infinity become null rather than being left out.
        imu.acc_scale = std::numeric_limits<float>::quiet_NaN();
        imu.gyro_scale = -std::numeric_limits<float>::infinity();
        cases.push_back(
            {"non-finite scales", with_imu(imu), R"({"sensorData":{"imuData":{"accScale":null,"gyroScale":null}}})"});
    }
    {
        ImuData imu;
        imu.acc_scale = -0.0f;
        imu.raw_acc_x = -5;
        cases.push_back(
            {"negative zero scale left out", with_imu(imu), R"({"sensorData":{"imuData":{"rawAccX":-5}}})"});
    }
    {
        ImuData imu;
        // The float is widened to double and printed with the digits that double needs, so 0.1f
        // does not come out as 0.1.
        imu.gyro_scale = 0.1f;
        cases.push_back(
            {"float widened", with_imu(imu), R"({"sensorData":{"imuData":{"gyroScale":0.10000000149011612}}})"});
    }
    {
        InsoleResp m;
        m.sensor_data.emplace();
        m.sensor_data->pressure_data.emplace();
        m.sensor_data->pressure_data->raw_pressure = {4, 5};
        // Only the raw list is set, and the empty pressure list is left out like any other
        // default.
        cases.push_back({"raw pressure only", m, R"({"sensorData":{"pressureData":{"rawPressure":[4,5]}}})"});
    }
    {
        InsoleResp m;
        m.device_info.emplace();
        m.device_info->serial_number = "a\"b\\c\n\x01\xc3\xa9";
        cases.push_back({"string escapes", m, "{\"deviceInfo\":{\"serialNumber\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"}}"});
    }
    {
        InsoleResp m;
        m.err_code = ERR_BUSY;
        m.device_event = DeviceEvent{77, EVENT_WEAR_OFF};
        // Names come from the field tables: some drop the constant's prefix (ERR_BUSY is written
        // BUSY, OTA_REBOOTING as REBOOTING), while others keep it.
        m.ota_resp = OtaResp{OTA_REBOOTING, 10240, OTA_RESULT_ERR_BUSY};
        cases.push_back({"enumeration names", m,
                         R"({"deviceEvent":{"timestampMs":77,"type":"EVENT_WEAR_OFF"},"errCode":"BUSY",)"
                         R"("otaResp":{"offset":10240,"result":"OTA_RESULT_ERR_BUSY","state":"REBOOTING"}})"});
    }
    for (const auto& c : cases) EXPECT_EQ(text(c.msg), c.expected) << c.name;
}

// Each case sets enumeration fields to values with no name in the field's table; the call fails
// even though each value fits its int32 field.
TEST(Json, InvalidVariantReportsFirstFieldInProductionOrder) {
    struct Case {
        const char* name;
        InsoleResp msg;
        const char* expected;
    };
    std::vector<Case> cases;
    {
        InsoleResp m;
        m.sensor_data.emplace();
        m.sensor_data->device_id = 1;
        cases.push_back({"device id 1", m, "Invalid variant 1"});
    }
    {
        InsoleResp m;
        m.err_code = 9;
        cases.push_back({"err code 9", m, "Invalid variant 9"});
    }
    {
        InsoleResp m;
        m.ota_resp = OtaResp{6, 0, 0};
        cases.push_back({"ota state 6", m, "Invalid variant 6"});
    }
    {
        InsoleResp m;
        m.ota_resp = OtaResp{1, 0, 8};
        cases.push_back({"ota result 8", m, "Invalid variant 8"});
    }
    {
        InsoleResp m;
        m.device_event = DeviceEvent{0, 10};
        cases.push_back({"event type 10", m, "Invalid variant 10"});
    }
    {
        InsoleResp m;
        // A negative value fails the same way as an unnamed positive one.
        m.battery_data = BatteryData{1, 2, -3};
        cases.push_back({"negative value", m, "Invalid variant -3"});
    }
    {
        InsoleResp m;
        m.sensor_config.emplace();
        m.sensor_config->shear_config = ShearConfig{};
        m.sensor_config->shear_config->mode = 3;
        m.sensor_config->imu_config = ImuConfig{};
        m.sensor_config->imu_config->mode = 2;
        cases.push_back({"mode 3", m, "Invalid variant 3"});
    }
    {
        // With several unnamed values, the error names the first one met in the writer's visiting
        // order: err_code before sensor_data here, factory_config before sensor_data before
        // ota_resp next, and the battery data nested in sensor_data before device_event last.
        InsoleResp m;
        m.err_code = 9;
        m.sensor_data.emplace();
        m.sensor_data->device_id = 1;
        cases.push_back({"error code visited before sensor data", m, "Invalid variant 9"});
    }
    {
        InsoleResp m;
        m.factory_config = FactoryConfig{};
        m.factory_config->device_id = 4;
        m.sensor_data.emplace();
        m.sensor_data->battery_data = BatteryData{0, 0, 7};
        m.ota_resp = OtaResp{9, 0, 0};
        cases.push_back({"factory config before sensor data before ota", m, "Invalid variant 4"});
    }
    {
        InsoleResp m;
        m.sensor_data.emplace();
        m.sensor_data->battery_data = BatteryData{0, 0, 7};
        m.device_event = DeviceEvent{0, 11};
        cases.push_back({"nested battery before event", m, "Invalid variant 7"});
    }
    for (const auto& c : cases) {
        // out starts non-empty so that a partial write on failure would show as extra text after
        // the prefix.
        std::string out = "prefix";
        auto appended = append_json(c.msg, {}, out);
        ASSERT_FALSE(appended) << c.name;
        EXPECT_EQ(appended.error().message, c.expected) << c.name;
        EXPECT_EQ(out, "prefix") << c.name << ": output must stay untouched on error";
    }
}

TEST(Json, DerivedImuValues) {
    ImuData imu;
    imu.raw_acc_x = 100;  // acc_x 0: the raw count stands in
    imu.acc_y = -2;
    imu.raw_acc_y = 999;  // not used: acc_y is set
    imu.gyro_x = 16;
    imu.raw_gyro_y = 50;  // gyro has no raw fallback
    // With acc_scale and gyro_scale at their defaults, each count gives 0.48828125 mg or
    // 0.06103515625 dps: raw 100 → 48.828125, acc_y -2 → -0.9765625, gyro 16 → 0.9765625. Derived
    // values appear even at zero, with a decimal point, under both key styles.
    EXPECT_EQ(text(with_imu(imu), true),
              R"({"sensorData":{"imuData":{"accXMg":48.828125,"accY":-2,"accYMg":-0.9765625,"accZMg":0.0,)"
              R"("acc_x_mg":48.828125,"acc_y_mg":-0.9765625,"acc_z_mg":0.0,"gyroX":16,"gyroXDps":0.9765625,)"
              R"("gyroYDps":0.0,"gyroZDps":0.0,"gyro_x_dps":0.9765625,"gyro_y_dps":0.0,"gyro_z_dps":0.0,)"
              R"("rawAccX":100,"rawAccY":999,"rawGyroY":50}}})");

    // The product is taken in single precision: 3 * 0.1f is 0.3000000119...
    ImuData scaled;
    scaled.acc_x = 3;
    scaled.acc_scale = 0.1f;
    auto v = nlohmann::json::parse(text(with_imu(scaled), true));
    EXPECT_EQ(v["sensorData"]["imuData"]["accXMg"].get<double>(), static_cast<double>(3.0f * 0.1f));
    EXPECT_NE(v["sensorData"]["imuData"]["accXMg"].get<double>(), 0.3);

    // Non-finite products are left out, finite ones of the other sensor stay.
    ImuData huge;
    huge.acc_x = 1000;
    // 1000 × FLT_MAX overflows float to infinity, and 0 × NaN is NaN. Both drop their derived
    // keys, while the NaN scale itself is still written as null.
    huge.acc_scale = std::numeric_limits<float>::max();
    huge.gyro_scale = std::numeric_limits<float>::quiet_NaN();
    auto h = nlohmann::json::parse(text(with_imu(huge), true))["sensorData"]["imuData"];
    EXPECT_FALSE(h.contains("accXMg"));
    EXPECT_FALSE(h.contains("acc_x_mg"));
    EXPECT_TRUE(h.contains("accYMg"));  // 0 * max is 0
    EXPECT_FALSE(h.contains("gyroXDps"));
    EXPECT_TRUE(h["gyroScale"].is_null());

    // Without imu_data nothing is added.
    InsoleResp plain;
    plain.sensor_data.emplace();
    plain.sensor_data->seq_num = 3;
    EXPECT_EQ(text(plain, true), R"({"sensorData":{"seqNum":3}})");
}

// Every object of a fully populated message lists its members in strictly
// ascending byte-wise order.
void expect_sorted(const nlohmann::ordered_json& v, const std::string& path, size_t& objects) {
    // Recurses through objects and arrays, comparing each key with the one before it; objects
    // counts every object met, so the caller can check that none were skipped.
    if (v.is_object()) {
        ++objects;
        std::string prev;
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) {
                // std::string compares bytes, so uppercase sorts before '_' and '_' before
                // lowercase: accZMg precedes acc_x_mg, which precedes gyroX.
                EXPECT_LT(prev, it.key()) << "in " << path;
            }
            prev = it.key();
            first = false;
            expect_sorted(it.value(), path + "." + it.key(), objects);
        }
    } else if (v.is_array()) {
        for (const auto& e : v) expect_sorted(e, path, objects);
    }
}

TEST(Json, FullMessageKeysAreSortedAndComplete) {
    InsoleResp m;
    m.msg_id = 1;
    m.err_code = ERR_HARDWARE_ERROR;
    // Every field of every sub-message is set here, so any member left out of the sorted output
    // would change the counts checked below.
    m.device_info = DeviceInfo{DEVICE_LEFT, "sn", 7, "model", "fw", "hw", "git", "mac"};
    m.runtime_info = RuntimeInfo{1, 2};
    m.battery_data = BatteryData{80, 3900, BATTERY_STATUS_FULL};
    m.sensor_config =
        SensorConfig{ImuConfig{true, true, 50, MODE_BOTH, ImuOffset{1, 2, 3, 4, 5, 6}},
                     PressureConfig{true, 50, MODE_RAW}, ShearConfig{true, 50, MODE_RAW, ShearOffset{7, 8}}};
    m.device_status = DeviceStatus{true, true, true, true, 9};
    m.factory_config = FactoryConfig{"sn", DEVICE_RIGHT, "model", "mac", "key"};
    m.sensor_data.emplace();
    SensorData& s = *m.sensor_data;
    s.device_id = DEVICE_LEFT;
    s.timestamp_ms = 10;
    s.seq_num = 11;
    s.imu_data = ImuData{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0.25f, 0.5f};
    s.pressure_data = PressureData{{1, 2}, {3, 4}};
    s.shear_data = ShearData{{1}, {2}, {3}, {4}};
    s.battery_data = BatteryData{1, 2, BATTERY_STATUS_CHARGING};
    m.device_event = DeviceEvent{5, EVENT_WEAR_ON};
    m.ota_resp = OtaResp{OTA_DOWNLOADING, 512, OTA_RESULT_ERR_UNKNOWN};

    // ordered_json keeps keys in the order written, which the sorting check needs; the default
    // std::map-backed json would sort them itself.
    auto v = nlohmann::ordered_json::parse(text(m, true));
    size_t objects = 0;
    expect_sorted(v, "", objects);
    // 19 objects: the root plus 18 sub-messages, counting the battery data nested in sensorData
    // apart from the top-level one.
    EXPECT_EQ(objects, 19u);
    // Eleven top-level members: msgId, errCode and the nine sub-messages set above.
    EXPECT_EQ(v.size(), 11u);
    // 14 stored IMU fields, plus 6 derived values under two key styles, give 14 + 12 = 26.
    EXPECT_EQ(v["sensorData"]["imuData"].size(), 26u);
    EXPECT_EQ(v["sensorConfig"]["imuConfig"]["imuOffset"].size(), 6u);
    EXPECT_EQ(v["deviceInfo"].size(), 8u);
    EXPECT_EQ(v["factoryConfig"]["factoryKey"], "key");
    // bootTime is uint64, so even 1 is written as a string.
    EXPECT_EQ(v["runtimeInfo"]["bootTime"], "1");
}

// A reused buffer holds the texts of earlier, longer or shorter, messages:
// each call's length must cover exactly its own text, also when the text
// outgrows the buffer; a string with a non-ASCII character marks the text.
TEST(Json, WriteJsonIntoReusedBuffer) {
    InsoleResp small;
    small.msg_id = 3;
    InsoleResp large;
    large.sensor_data.emplace();
    large.sensor_data->pressure_data.emplace();
    // 400 copies of INT32_MIN, at 12 characters each with the comma, make about 4800 bytes.
    large.sensor_data->pressure_data->pressure.assign(400, -2147483647 - 1);  // over 4 KB of text
    InsoleResp named;
    named.device_info.emplace();
    named.device_info->serial_number = "sn\xC3\xA9\x01";
    InsoleResp bad;
    bad.err_code = 9;  // no name

    std::string buf;
    // This order shrinks and regrows the text around the buffer's current size. Stale bytes past
    // written->size are expected, so only the reported prefix is compared.
    for (const InsoleResp* m : {&small, &large, &named, &small, &large}) {
        auto written = write_json(*m, {}, buf);
        ASSERT_TRUE(written);
        ASSERT_GE(buf.size(), written->size);
        EXPECT_EQ(buf.substr(0, written->size), text(*m));
        // ascii is false only for the message whose serial number holds bytes above 0x7F.
        EXPECT_EQ(written->ascii, m != &named);
    }
    auto failed = write_json(bad, {}, buf);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Invalid variant 9");
}

// Every digit count, both signs and the int32/uint32 extremes, in a list and
// in single fields: the integer writer takes different routes by size.
TEST(Json, IntegerDigits) {
    InsoleResp m;
    m.sensor_data.emplace();
    // uint32 max is written as plain digits, unlike the quoted uint64 values.
    m.sensor_data->seq_num = 4294967295u;
    m.sensor_data->timestamp_ms = 10000;
    m.sensor_data->pressure_data.emplace();
    // Powers of ten and their predecessors mark each change in digit count; INT32_MIN is the one
    // value whose magnitude does not fit int32.
    m.sensor_data->pressure_data->pressure = {0,          9,          10,    99,       100,        999,
                                              1000,       9999,       10000, -10000,   99999,      100000,
                                              -1,         -9,         -99,   12345678, 2147483647, -2147483647 - 1,
                                              1000000000, -1000000000};
    EXPECT_EQ(text(m),
              R"({"sensorData":{"pressureData":{"pressure":[0,9,10,99,100,999,1000,9999,10000,-10000,99999,100000,)"
              R"(-1,-9,-99,12345678,2147483647,-2147483648,1000000000,-1000000000]},)"
              R"("seqNum":4294967295,"timestampMs":10000}})");
}

TEST(Json, DoubleFormatting) {
    struct Case {
        double value;
        const char* expected;
    };
    // Integral values keep a trailing .0 while fixed notation is used. From 1e16 up and below
    // 1e-4, exponent form with at least two exponent digits takes over. The digits are the
    // shortest that read back to the same double, as 0.1 + 0.2 shows.
    const Case cases[] = {
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {48.828125, "48.828125"},
        {100000.0, "100000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-5, "1e-05"},
        {-2.5e-7, "-2.5e-07"},
        {123.456, "123.456"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(std::numeric_limits<float>::max()), "3.4028234663852886e+38"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        // Scaled IMU counts and the edges of the 15-digit integer route:
        // its last exact cases, and the first that take the general one.
        {static_cast<double>(-1.0f * 0.48828125f), "-0.48828125"},
        {static_cast<double>(1.0f * 0.06103515625f), "0.06103515625"},
        {static_cast<double>(134217.0f * 0.06103515625f), "8191.95556640625"},
        {static_cast<double>(16777217.0f * 0.48828125f), "8192000.0"},
        {static_cast<double>(-2147483648.0f * 0.06103515625f), "-131072000.0"},
        {0.0, "0.0"},
        {0x1p-21, "4.76837158203125e-07"},
        {0x1p-22, "2.384185791015625e-07"},
        {999999999999999.0, "999999999999999.0"},
        {1000000000000002.0, "1000000000000002.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {0x3p52, "1.3510798882111488e+16"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(c.value, out);
        EXPECT_EQ(out, c.expected);
        // Zeros are skipped because == treats -0.0 and 0.0 alike, so only the text check above
        // pins the sign.
        if (c.value != 0) {
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;  // stod rejects subnormals
        }
    }
}

}  // namespace
}  // namespace zvis::proto
