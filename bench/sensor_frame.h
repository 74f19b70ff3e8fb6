// The sensor frame the stream benchmarks feed: a sample as the insole
// streams it (48 pressure cells, shear, IMU, battery), numbered seq, with
// pressure values below pressure_limit (which sets their varint widths).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace zvis::bench {

inline std::vector<uint8_t> sensor_frame(uint32_t seq, uint32_t pressure_limit) {
    using namespace zvis::proto;
    InsoleResp m;
    m.msg_id = seq;
    auto& s = m.sensor_data.emplace();
    s.device_id = DEVICE_LEFT;
    s.timestamp_ms = 1000 + seq * 20;
    s.seq_num = seq;
    auto& p = s.pressure_data.emplace();
    for (uint32_t i = 0; i < 48; ++i) p.pressure.push_back(static_cast<int32_t>((seq * 31 + i * 97) % pressure_limit));
    auto& sh = s.shear_data.emplace();
    for (int i = 0; i < 3; ++i) {
        sh.shear_force_x.push_back(static_cast<int32_t>(seq % 50) - 25 + i);
        sh.shear_force_y.push_back(static_cast<int32_t>(seq % 40) - 20 - i);
    }
    auto& imu = s.imu_data.emplace();
    imu.acc_x = 12;
    imu.acc_y = -40;
    imu.acc_z = 2048;
    imu.gyro_x = static_cast<int32_t>(seq % 7);
    imu.gyro_y = -3;
    imu.gyro_z = 1;
    s.battery_data = BatteryData{87, 3950, BATTERY_STATUS_UNSPECIFIED};
    std::vector<uint8_t> out;
    if (!encode_frame(encode(m), FrameHeader{}, out)) std::abort();
    return out;
}

}  // namespace zvis::bench
