// The mock insole's samples, for the mock stream and for tools that write
// what a mock insole would send (captures, tests).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zvis::c {

// The frame of sample n (1, 2, ...) that the mock stream of device_id feeds:
// the foot profile comes from the identifier as for zvis_start_mock_stream.
std::vector<uint8_t> mock_sample_frame(std::string_view device_id, uint64_t n);

}  // namespace zvis::c
