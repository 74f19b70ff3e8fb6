// Conversion of decoded messages into the C records.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "c/records.h"

namespace {

using namespace zvis;

// Returns n consecutive values from first, so (3, 1000) gives 1000, 1001, 1002. The tests use
// bases 1000 and 5000 so a check can tell calibrated values from raw ones.
std::vector<int32_t> iota_values(size_t n, int32_t first) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

struct PressureCase {
    const char* name;
    size_t calibrated, raw;  // list lengths sent
    uint8_t want_count, want_raw_count;
    bool pressure_from_raw;  // the calibrated array shows the raw values
};

TEST(PressureRecord, CapsAndRawFallback) {
    // The record arrays hold 48 values, so 60 sent become 48. With no calibrated values the
    // pressure array is filled from the raw list; with both lists present each keeps its own.
    const PressureCase cases[] = {
        {"60 calibrated", 60, 0, 48, 0, false}, {"raw only", 0, 16, 16, 16, true},
        {"raw only, 60", 0, 60, 48, 48, true},  {"both", 10, 5, 10, 5, false},
        {"neither", 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proto::SensorData sample;
        sample.seq_num = 77;
        sample.timestamp_ms = 1540;
        proto::PressureData p;
        p.pressure = iota_values(c.calibrated, 1000);
        p.raw_pressure = iota_values(c.raw, 5000);
        const auto r = c::pressure_record(sample, p);
        EXPECT_EQ(r.seq_num, 77u);
        EXPECT_EQ(r.timestamp_ms, 1540u);
        EXPECT_EQ(r.pressure_count, c.want_count);
        EXPECT_EQ(r.raw_pressure_count, c.want_raw_count);
        // Picks which list the pressure array must show: 5000 in the raw-only cases, 1000
        // otherwise.
        const int32_t base = c.pressure_from_raw ? 5000 : 1000;
        // Every one of the 48 slots is checked, and slots past the count must be zero. For "both",
        // pressure[9] is 1009 and pressure[10] is 0; raw_pressure[4] is 5004 and raw_pressure[5]
        // is 0.
        for (size_t i = 0; i < 48; ++i) {
            EXPECT_EQ(r.pressure[i], i < c.want_count ? base + static_cast<int32_t>(i) : 0) << i;
            EXPECT_EQ(r.raw_pressure[i], i < c.want_raw_count ? 5000 + static_cast<int32_t>(i) : 0) << i;
        }
    }
}

TEST(ShearRecord, FirstThreeValuesPerAxis) {
    proto::SensorData sample;
    sample.seq_num = 5;
    sample.timestamp_ms = 100;
    proto::ShearData one;
    one.shear_force_x = {-7};
    one.shear_force_y = {9};
    one.raw_shear_x = {1, 2, 3};
    // A one-value axis is padded with zeros to three slots.
    auto r = c::shear_record(sample, one);
    EXPECT_EQ(r.seq_num, 5u);
    EXPECT_EQ(r.timestamp_ms, 100u);
    EXPECT_EQ((std::vector<int32_t>(r.shear_force_x, r.shear_force_x + 3)), (std::vector<int32_t>{-7, 0, 0}));
    EXPECT_EQ((std::vector<int32_t>(r.shear_force_y, r.shear_force_y + 3)), (std::vector<int32_t>{9, 0, 0}));

    proto::ShearData many;
    many.shear_force_x = {1, 2, 3, 4, 5};
    many.shear_force_y = {6, 7, 8, 9};
    // Five and four values are cut to their first three.
    r = c::shear_record(sample, many);
    EXPECT_EQ((std::vector<int32_t>(r.shear_force_x, r.shear_force_x + 3)), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ((std::vector<int32_t>(r.shear_force_y, r.shear_force_y + 3)), (std::vector<int32_t>{6, 7, 8}));
}

TEST(ImuRecord, ClampsInt16FieldsButScalesUnclampedCounts) {
    proto::SensorData sample;
    sample.device_id = 0x103;  // only the low byte reaches the record
    sample.timestamp_ms = 999;
    proto::ImuData imu;
    // 40000 is out of int16 range and must saturate to 32767, and -40000 to -32768, while 100 and
    // -5 pass unchanged.
    imu.acc_x = 40000;
    imu.acc_y = -40000;
    imu.acc_z = 100;
    imu.gyro_x = 70000;
    imu.gyro_y = -70000;
    imu.gyro_z = -5;
    imu.raw_acc_x = 11;
    // Raw fields are not clamped, so 123456 must arrive whole.
    imu.raw_gyro_z = 123456;
    const auto r = c::imu_record(sample, imu);
    EXPECT_EQ(r.device_id, 3);
    EXPECT_EQ(r.timestamp_ms, 999u);
    EXPECT_EQ(r.acc_x, 32767);
    EXPECT_EQ(r.acc_y, -32768);
    EXPECT_EQ(r.acc_z, 100);
    EXPECT_EQ(r.gyro_x, 32767);
    EXPECT_EQ(r.gyro_y, -32768);
    EXPECT_EQ(r.gyro_z, -5);
    EXPECT_EQ(r.raw_acc_x, 11);
    EXPECT_EQ(r.raw_gyro_z, 123456);
    // acc_scale and gyro_scale are left unset here, and the record must carry 0.48828125 and
    // 0.06103515625.
    EXPECT_EQ(r.acc_scale, 0.48828125f);
    EXPECT_EQ(r.gyro_scale, 0.06103515625f);
    // The scaled values use the unclamped counts: 40000 × 0.48828125 = 19531.25 mg, not 32767
    // times the scale.
    EXPECT_EQ(r.acc_x_mg, 40000 * 0.48828125f);
    EXPECT_EQ(r.acc_y_mg, -40000 * 0.48828125f);
    EXPECT_EQ(r.gyro_x_dps, 70000 * 0.06103515625f);
    EXPECT_EQ(r.gyro_y_dps, -70000 * 0.06103515625f);
}

// The fallback is chosen per axis. x has calibrated 0 and raw 1000, giving 1000 × 0.48828125 =
// 488.28125. y keeps its calibrated 200 even though it has a raw value. z, with both 0, stays 0.
// The gyro never uses raw, so raw_gyro_x 1000 still gives 0.
TEST(ImuRecord, AccelerationFallsBackOnRawPerAxisGyroNever) {
    proto::ImuData imu;
    imu.acc_x = 0;
    imu.raw_acc_x = 1000;
    imu.acc_y = 200;
    imu.raw_acc_y = 1000;
    imu.acc_z = 0;
    imu.raw_acc_z = 0;
    imu.gyro_x = 0;
    imu.raw_gyro_x = 1000;
    const auto r = c::imu_record({}, imu);
    EXPECT_EQ(r.acc_x, 0);  // the int16 field keeps the calibrated 0
    EXPECT_EQ(r.acc_x_mg, 488.28125f);
    EXPECT_EQ(r.acc_y_mg, 200 * 0.48828125f);
    EXPECT_EQ(r.acc_z_mg, 0.0f);
    EXPECT_EQ(r.gyro_x_dps, 0.0f);
}

TEST(ImuRecord, ExplicitScalesAndSinglePrecisionProducts) {
    proto::ImuData imu;
    imu.acc_scale = 2.0f;
    imu.gyro_scale = 0.5f;
    imu.acc_x = -3;
    imu.gyro_z = 9;
    auto r = c::imu_record({}, imu);
    EXPECT_EQ(r.acc_scale, 2.0f);
    EXPECT_EQ(r.gyro_scale, 0.5f);
    // The given scales apply: -3 × 2 = -6 and 9 × 0.5 = 4.5.
    EXPECT_EQ(r.acc_x_mg, -6.0f);
    EXPECT_EQ(r.gyro_z_dps, 4.5f);

    // 2^24 + 1 is not a float: converted first it becomes 2^24, and the
    // product is 8192000 exactly (a double product would round to 8192000.5).
    proto::ImuData big;
    big.acc_x = 16777217;
    r = c::imu_record({}, big);
    EXPECT_EQ(r.acc_x_mg, 8192000.0f);
}

TEST(BatteryRecord, DeviceByteAndLowBits) {
    proto::BatteryData b;
    b.battery_pct = 300;
    b.voltage_mv = 70000;
    b.status = proto::BATTERY_STATUS_FAULT;
    // The device id comes as its own argument. Wide values keep only their low bits: 300 & 0xFF is
    // 44 and 70000 & 0xFFFF is 4464.
    const auto r = c::battery_record(3, b);
    EXPECT_EQ(r.device_id, 3);
    EXPECT_EQ(r.battery_pct, 300 & 0xFF);
    EXPECT_EQ(r.voltage_mv, 70000 & 0xFFFF);
    EXPECT_EQ(r.status, 3);
}

TEST(DeviceEventRecord, CopiesFields) {
    const auto r = c::device_event_record({123456u, proto::EVENT_WEAR_OFF});
    EXPECT_EQ(r.timestamp_ms, 123456u);
    EXPECT_EQ(r.type, 7);
}

TEST(DeviceInfoRecord, CopiesStringsAsSeparateBlocks) {
    proto::DeviceInfo info;
    info.device_id = 3;
    info.serial_number = "SN-1";
    info.product_id = 0xDEADBEEF;
    info.model_name = "M";
    info.fw_version = "1.2.3";
    info.git_commit = "abc";
    // hw_version and mac stay empty
    auto built = c::new_device_info(info);
    ASSERT_TRUE(built);
    const c::DeviceInfoPtr& r = *built;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->device_id, 3);
    EXPECT_EQ(r->product_id, 0xDEADBEEFu);
    EXPECT_STREQ(r->serial_number, "SN-1");
    EXPECT_STREQ(r->model_name, "M");
    EXPECT_STREQ(r->fw_version, "1.2.3");
    ASSERT_NE(r->hw_version, nullptr);
    EXPECT_STREQ(r->hw_version, "");
    EXPECT_STREQ(r->git_commit, "abc");
    ASSERT_NE(r->mac, nullptr);
    EXPECT_STREQ(r->mac, "");
    EXPECT_NE(static_cast<const void*>(r->serial_number), static_cast<const void*>(info.serial_number.c_str()));
}

TEST(DeviceInfoRecord, NulInsideAnyStringBuildsNothing) {
    std::string proto::DeviceInfo::*fields[] = {&proto::DeviceInfo::serial_number, &proto::DeviceInfo::model_name,
                                                &proto::DeviceInfo::fw_version,    &proto::DeviceInfo::hw_version,
                                                &proto::DeviceInfo::git_commit,    &proto::DeviceInfo::mac};
    // Each of the six string fields gets an embedded NUL in turn, and any one of them refuses the
    // whole record. std::string("a\0b", 3) keeps all three bytes, where the literal on its own
    // would end at the NUL.
    for (auto field : fields) {
        proto::DeviceInfo info;
        info.serial_number = "SN";
        info.*field = std::string("a\0b", 3);
        const auto built = c::new_device_info(info);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c::DeviceInfoError::NulInString);
    }
}

}  // namespace
