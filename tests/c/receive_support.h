// Helpers shared by the receive-side tests: responses of one sensor sample.
#pragma once

#include <cstdint>

#include "common/frames.h"
#include "protocol/messages.h"

namespace receive_support {

using zvis::test::append;
using zvis::test::frame_of;
using zvis::test::framed;

// A response holding one sensor sample with the given parts.
inline zvis::proto::InsoleResp sensor_resp(uint32_t seq, int32_t device = 2) {
    zvis::proto::InsoleResp resp;
    auto& s = resp.sensor_data.emplace();
    s.device_id = device;
    s.seq_num = seq;
    s.timestamp_ms = seq * 20;
    return resp;
}

inline zvis::proto::InsoleResp pressure_resp(uint32_t seq, int32_t device = 2) {
    auto resp = sensor_resp(seq, device);
    resp.sensor_data->pressure_data.emplace().pressure.assign(48, static_cast<int32_t>(seq));
    return resp;
}

}  // namespace receive_support
