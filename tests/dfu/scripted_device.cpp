/*
 * A global pointer routes the plain C BLE-write and progress callbacks to the live ScriptedDevice.
 * written decodes each frame into a request or a violation, reported records progress and counts
 * terminal events, and either may pass the script's reply to answer, which encodes it and feeds it
 * back through zvis_did_receive_data. mutex_ guards the recorded vectors and cv_ wakes
 * wait_finished and wait_requests. The destructor turns the findings into test failures, and free
 * helpers supply a cooperative script, a REBOOTING reply and deterministic image bytes.
 */
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "dfu/ota_waiter.h"
#include "zvis.h"

namespace zvis::test {

namespace {

// Points at the most recently constructed device; atomic because the callbacks load it on the
// worker's thread while tests create and destroy devices.
std::atomic<ScriptedDevice*> g_device{nullptr};

// Event types 6 through 8 count as terminal; reported counts them so an update can be checked to
// end exactly once.
bool is_terminal(int32_t event_type) { return event_type >= 6 && event_type <= 8; }

}  // namespace

ScriptedDevice::ScriptedDevice(std::string device_id, OnRequest on_request, OnProgress on_progress,
                               bool install_ble_write)
    : device_id_(std::move(device_id)), on_request_(std::move(on_request)), on_progress_(std::move(on_progress)) {
    // The pointer is stored before the callbacks are installed, so a callback that fires at once
    // already finds this device.
    g_device.store(this);
    zvis_set_ble_write_callback(install_ble_write ? &ScriptedDevice::on_ble_write : nullptr);
    zvis_set_dfu_progress_callback(&ScriptedDevice::on_dfu_progress);
}

ScriptedDevice::~ScriptedDevice() {
    zvis_set_ble_write_callback(nullptr);
    zvis_set_dfu_progress_callback(nullptr);
    g_device.store(nullptr);
    // Every update that began must have ended, exactly once.
    std::lock_guard lock(mutex_);
    // A device that saw no progress event saw no update, so the single-terminal check is skipped.
    if (!events_.empty()) {
        EXPECT_EQ(terminals_, 1u) << "terminal events of the update";
    }
    // Violations recorded from worker callbacks become test failures here.
    for (const auto& v : violations_) ADD_FAILURE() << v;
}

void ScriptedDevice::on_ble_write(const char* device_id, const uint8_t* data, size_t len) {
    if (ScriptedDevice* device = g_device.load()) device->written(device_id, data, len);
}

void ScriptedDevice::on_dfu_progress(const char* device_id, const zvis_dfu_progress* progress) {
    if (ScriptedDevice* device = g_device.load()) device->reported(device_id, progress);
}

void ScriptedDevice::written(const char* device_id, const uint8_t* data, size_t len) {
    WrittenRequest written;
    std::string problem;
    auto decoded = proto::decode_frame({data, len});
    if (decoded) {
        const proto::DecodedFrame& frame = decoded.value();
        written.header = frame.header;
        if (frame.crc_error)
            problem = "frame with a bad checksum";
        else if (auto parsed = proto::decode(frame.payload, written.req); !parsed)
            problem = parsed.error().message;
    } else {
        problem = "undecodable frame: " + decoded.error().to_string();
    }
    // A foreign device id replaces any decoding problem found above, so one message is recorded
    // per frame.
    if (device_id_ != device_id) problem = std::string("frame for another device: ") + device_id;

    {
        std::lock_guard lock(mutex_);
        if (!problem.empty())
            violations_.push_back(problem);
        else
            requests_.push_back(written);
    }
    cv_.notify_all();
    // Bad frames get no answer. mutex_ was released above, so a script that reads this device's
    // recorded data does not block on it.
    if (!problem.empty() || !on_request_) return;
    // Answered inline: no kit lock is held while a callback runs.
    if (auto resp = on_request_(written.req)) answer(*resp);
}

void ScriptedDevice::reported(const char* device_id, const zvis_dfu_progress* progress) {
    ReportedEvent event{progress->event_type, progress->percentage, progress->speed_kbps,
                        progress->eta_secs,   progress->message,    std::chrono::steady_clock::now()};
    {
        std::lock_guard lock(mutex_);
        if (device_id_ != device_id) violations_.push_back(std::string("progress for another device: ") + device_id);
        // Any event after a terminal one, a second terminal included, is a violation but is still
        // kept in events_.
        if (terminals_ > 0) violations_.push_back("event after the terminal one: " + event.message);
        if (is_terminal(event.event_type)) ++terminals_;
        events_.push_back(event);
    }
    cv_.notify_all();
    if (!on_progress_) return;
    if (auto resp = on_progress_(event)) answer(*resp);
}

void ScriptedDevice::answer(const proto::OtaResp& resp) const {
    proto::InsoleResp msg;
    msg.ota_resp = resp;
    proto::FrameHeader header;
    // The reply is addressed from the device to the host and goes in through the same entry a host
    // uses for received BLE data.
    header.src_id = proto::kDefaultDestId;
    header.dst_id = proto::kHostSourceId;
    header.reserved = 0;
    std::vector<uint8_t> frame;
    (void)proto::encode_frame(proto::encode(msg), header, frame);
    zvis_did_receive_data(device_id_.c_str(), frame.data(), frame.size());
}

bool ScriptedDevice::wait_finished(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        // First waits for a terminal event, then polls every 5 ms until the worker's waiter leaves
        // the registry; both steps share one deadline.
        if (!cv_.wait_until(lock, deadline, [this] { return terminals_ > 0; })) return false;
    }
    // The worker drops its waiter after its last report.
    while (dfu::lookup_waiter(device_id_)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ScriptedDevice::wait_requests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<WrittenRequest> ScriptedDevice::requests() const {
    // Accessors return copies taken under the lock, so tests can read them while the worker still
    // writes.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ReportedEvent> ScriptedDevice::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> ScriptedDevice::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

size_t ScriptedDevice::terminal_count() const {
    std::lock_guard lock(mutex_);
    return terminals_;
}

std::optional<proto::OtaResp> cooperative_answer(const proto::InsoleReq& req) {
    // START gets offset 0, each chunk its end as the next offset (a 488-byte chunk at 512 asks for
    // 1000), VERIFY gets VERIFYING; anything else, such as REBOOT, gets silence.
    if (req.ota_cmd && req.ota_cmd->cmd == proto::OTA_CMD_START) return proto::OtaResp{proto::OTA_DOWNLOADING, 0, 0};
    if (req.ota_data) {
        const auto next = req.ota_data->offset + static_cast<uint32_t>(req.ota_data->data.size());
        return proto::OtaResp{proto::OTA_DOWNLOADING, next, 0};
    }
    if (req.ota_cmd && req.ota_cmd->cmd == proto::OTA_CMD_VERIFY) return proto::OtaResp{proto::OTA_VERIFYING, 0, 0};
    return std::nullopt;
}

std::optional<proto::OtaResp> reboot_after_verifying(const ReportedEvent& event) {
    // Only the type-4 event with this exact message prompts REBOOTING; the type-4 message sent
    // when the upload ends gets nothing.
    if (event.event_type == 4 && event.message == "Verifying image on device...")
        return proto::OtaResp{proto::OTA_REBOOTING, 0, 0};
    return std::nullopt;
}

std::vector<uint8_t> make_image(size_t size) {
    std::vector<uint8_t> image(size);
    uint32_t x = 0x12345678u;
    for (auto& b : image) {
        // A linear congruential step from a fixed seed, so every run builds the same image; the
        // top byte is taken because the low bits of such a generator repeat with short periods.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

}  // namespace zvis::test
