// Firmware update wired to the C callback slots: the BLE-write and
// DFU-progress callbacks are looked up at each write and each report.
// The C exports and the Python module both start updates through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace zvis::c {

// Starts an update of device_id with this image on a worker thread. The
// image may be empty (the Python face accepts one). Fails when the worker
// thread could not be created; event 7 has then been reported.
[[nodiscard]] Result<void> start_dfu_update(std::string device_id, std::vector<uint8_t> image);

// Starts the mock device side for device_id. Fails when its thread could
// not be created (logged).
[[nodiscard]] Result<void> start_mock_dfu(std::string device_id);

}  // namespace zvis::c
