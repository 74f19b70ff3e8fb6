// The mock insole's samples: what a synthetic insole sends, for the mock
// stream, captures and tests. Deterministic: sample n of a foot is always
// the same bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace zvis::proto {

// The foot a mock identifier streams as: DEVICE_RIGHT when it contains
// "right" in any letter case, or is "1" or "3"; DEVICE_LEFT otherwise.
int32_t mock_foot(std::string_view device_id);

// Sample n (1, 2, ...) of that foot: 48 pressure cells, shear, IMU and
// battery, 20 ms apart.
InsoleResp mock_sample(std::string_view device_id, uint64_t n);

// The same sample framed as the insole sends it; empty if it cannot be
// framed (never for these sizes).
std::vector<uint8_t> mock_sample_frame(std::string_view device_id, uint64_t n);

}  // namespace zvis::proto
