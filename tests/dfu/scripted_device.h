// A scripted insole for update tests. It is the BLE-write and DFU-progress
// callback of the C interface (through a static pointer: the callbacks are
// plain functions), decodes and records every frame the update worker
// writes, and answers through the real receive path (zvis_did_receive_data
// with encoded InsoleResp{ota_resp} frames), inline from the callback.
// On destruction it checks that the update it saw ended with exactly one
// terminal event and that nothing was reported after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"
#include "zvis.h"

namespace zvis::test {

struct WrittenRequest {
    proto::FrameHeader header;
    proto::InsoleReq req;
};

struct ReportedEvent {
    int32_t event_type = 0;
    double percentage = 0.0;
    double speed_kbps = 0.0;
    double eta_secs = 0.0;
    std::string message;
    std::chrono::steady_clock::time_point at;
};

class ScriptedDevice {
public:
    // The device's answer to a request, or nothing (the device stays silent).
    using OnRequest = std::function<std::optional<proto::OtaResp>(const proto::InsoleReq&)>;
    // An answer prompted by a progress report (e.g. REBOOTING once the
    // worker has seen VERIFYING), or nothing.
    using OnProgress = std::function<std::optional<proto::OtaResp>(const ReportedEvent&)>;

    // Installs both C callbacks; with install_ble_write false the BLE-write
    // slot is left empty.
    ScriptedDevice(std::string device_id, OnRequest on_request, OnProgress on_progress = {},
                   bool install_ble_write = true);
    ~ScriptedDevice();
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // Sends one OtaResp to the kit through zvis_did_receive_data.
    void answer(const proto::OtaResp& resp) const;

    // Waits for the terminal event and then for the worker to drop its
    // waiter (after which it reports nothing more). False on time-out.
    bool wait_finished(std::chrono::milliseconds timeout);
    // Waits until at least n requests were written. False on time-out.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout);

    std::vector<WrittenRequest> requests() const;
    std::vector<ReportedEvent> events() const;
    // Protocol violations seen: undecodable frames, a foreign device id,
    // a second terminal event or any event after the terminal one.
    std::vector<std::string> violations() const;
    size_t terminal_count() const;

    const std::string& device_id() const { return device_id_; }

private:
    static void on_ble_write(const char* device_id, const uint8_t* data, size_t len);
    static void on_dfu_progress(const char* device_id, const zvis_dfu_progress* progress);

    void written(const char* device_id, const uint8_t* data, size_t len);
    void reported(const char* device_id, const zvis_dfu_progress* progress);

    std::string device_id_;
    OnRequest on_request_;
    OnProgress on_progress_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<WrittenRequest> requests_;
    std::vector<ReportedEvent> events_;
    std::vector<std::string> violations_;
    size_t terminals_ = 0;
};

// A device that takes any image: asks for each next chunk, verifies and
// reboots once the worker reports that the device verifies.
std::optional<proto::OtaResp> cooperative_answer(const proto::InsoleReq& req);
std::optional<proto::OtaResp> reboot_after_verifying(const ReportedEvent& event);

// Deterministic image bytes.
std::vector<uint8_t> make_image(size_t size);

}  // namespace zvis::test
