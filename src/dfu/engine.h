// The firmware-update worker: uploads an image to one insole, one request
// per device answer, and reports every step. It knows nothing of the C or
// Python faces: it is handed a function that writes a frame and one that
// reports progress, and both look up the current host callback at each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zvis::dfu {

inline constexpr size_t kChunkSize = 512;
inline constexpr uint32_t kFirstMessageId = 100;

// Event types of a progress report; 6, 7 and 8 end an update.
enum ProgressEvent : int32_t {
    EVENT_LOADING = 0,
    EVENT_CHECKSUM = 1,
    EVENT_HANDSHAKE = 2,
    EVENT_UPLOADING = 3,
    EVENT_VERIFYING = 4,
    EVENT_REBOOTING = 5,
    EVENT_COMPLETED = 6,
    EVENT_FAILED = 7,
    EVENT_ABORTED = 8,
};

struct Progress {
    int32_t event_type = 0;
    double percentage = 0.0;
    double speed_kbps = 0.0;
    double eta_secs = 0.0;
    std::string message;
};

// Writes one frame to the device; the error text, when it could not, becomes
// the message of the failure event.
using SendFrame = std::function<Result<void>(const std::string& device_id, std::span<const uint8_t> frame)>;
using ReportProgress = std::function<void(const std::string& device_id, const Progress& progress)>;

struct UpdateIo {
    SendFrame send;
    ReportProgress report;
};

// The pauses of an update and how long it waits for each answer. The
// defaults are the protocol's; the fuzzer runs with all of them zero.
struct UpdateTiming {
    std::chrono::milliseconds after_loading{500};
    std::chrono::milliseconds before_handshake{200};
    std::chrono::milliseconds before_completed{1000};
    std::chrono::milliseconds response_timeout{5000};
};

// Runs a whole update on the calling thread; returns after the terminal
// event (and, when the handshake went out, the termination log line).
void run_update(const std::string& device_id, std::span<const uint8_t> image, const UpdateIo& io,
                const UpdateTiming& timing = {});

// Starts a thread with the given body and detaches it; throws
// std::system_error when no thread can be created.
using SpawnThread = std::function<void(std::function<void()> body)>;
void spawn_detached(std::function<void()> body);

// Starts run_update on a detached thread that owns the id and the image.
// If the thread cannot be created the update ends at once with event 7
// "Failed to start DFU worker thread", which is also the error returned.
[[nodiscard]] Result<void> start_update(std::string device_id, std::vector<uint8_t> image, UpdateIo io,
                                        const SpawnThread& spawn = spawn_detached);

// The process-wide OTA message id: 100 first, then 101, ... (wrapping).
uint32_t next_message_id();

}  // namespace zvis::dfu
