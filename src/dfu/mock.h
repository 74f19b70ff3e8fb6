// The mock firmware update: plays an insole that accepts a 10240-byte image
// by posting a fixed timetable of answers into the waiter of a running
// update. It never reads what the update writes.
#pragma once

#include <string>

#include "dfu/engine.h"
#include "result.h"

namespace zvis::dfu {

// Runs the whole mock on the calling thread (about 2 s when no update
// registers a waiter for device_id, about 7 s otherwise).
void run_mock(const std::string& device_id);

// Starts run_mock on a detached thread owning the id. When the thread cannot
// be created, the error is the text of the error log line written then.
[[nodiscard]] Result<void> start_mock(std::string device_id, const SpawnThread& spawn = spawn_detached);

}  // namespace zvis::dfu
