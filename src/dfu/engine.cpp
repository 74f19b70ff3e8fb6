/*
 * Runs one firmware update against a device over injected I/O. run_update reports loading and
 * checksum progress and registers an OtaWaiter for the device. It then sends the start command
 * with the image size and CRC, and loops: it takes each device answer with a time-out and passes
 * it to Update::handle, which sends the requested chunk or the verify and reboot commands. Every
 * way out of that loop first reports a failed, completed or aborted event. start_update moves the
 * image into a closure and runs it through the given spawn function, and next_message_id numbers
 * every request.
 */
#include "dfu/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "dfu/crc32.h"
#include "dfu/ota_waiter.h"
#include "log.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace zvis::dfu {

namespace {

constexpr std::string_view kTextLoading = "Loading firmware...";
constexpr std::string_view kTextChecksum = "Calculating CRC32 checksum...";
constexpr std::string_view kTextHandshake = "Initiating OTA handshake...";
constexpr std::string_view kTextUploading = "Uploading offset: ";
constexpr std::string_view kTextUploadComplete = "Firmware upload complete. Verifying...";
constexpr std::string_view kTextDownloadFinished = "Verifying firmware image...";
constexpr std::string_view kTextVerifyingOnDevice = "Verifying image on device...";
constexpr std::string_view kTextRebooting = "Verification success. Rebooting device...";
constexpr std::string_view kTextCompleted = "Upgrade completed successfully!";
constexpr std::string_view kTextAborted = "OTA Aborted by device";
constexpr std::string_view kTextTimeout = "Timeout waiting for OTA response";
constexpr std::string_view kTextResultError = "OTA failed with error code: ";
constexpr std::string_view kTextInvalidState = "Invalid OTA state received";
constexpr std::string_view kTextFrameTooLarge = "Frame too large";
constexpr std::string_view kTextNoThread = "Failed to start DFU worker thread";
constexpr std::string_view kTextOutOfMemory = "Out of memory";
constexpr std::string_view kTextTooManyRequests = "Device requested chunks too many times (more than ";

// The message is copied into the Progress, so string views over temporaries are fine to pass.
void report(const UpdateIo& io, const std::string& device_id, int32_t event, double percentage,
            std::string_view message, double speed_kbps = 0.0, double eta_secs = 0.0) {
    io.report(device_id, Progress{event, percentage, speed_kbps, eta_secs, std::string(message)});
}

// Every OTA request goes to the default destination whatever the device.
[[nodiscard]] Result<void> send_request(const UpdateIo& io, const std::string& device_id, const proto::InsoleReq& req) {
    // Encodes the request, then wraps it in a frame with the host header. If encode_frame refuses
    // the payload, the result is a "Frame too large" error and nothing is sent.
    const std::vector<uint8_t> payload = proto::encode(req);
    std::vector<uint8_t> frame;
    if (!proto::encode_frame(payload, proto::host_frame_header(), frame)) {
        return fail(Error{std::string(kTextFrameTooLarge)});
    }
    return io.send(device_id, frame);
}

// Each command takes a fresh message id from the shared counter.
proto::InsoleReq command_request(int32_t cmd) {
    proto::InsoleReq req;
    req.msg_id = next_message_id();
    req.ota_cmd = proto::OtaCmd{};
    req.ota_cmd->cmd = cmd;
    return req;
}

// The state of one running update after the handshake.
struct Update {
    // The three references point to run_update's arguments, so an Update must not outlive that
    // call.
    const std::string& device_id;
    std::span<const uint8_t> image;
    const UpdateIo& io;
    const UpdateTiming& timing;
    // Taken after the start command went out; speed and ETA are measured from it.
    std::chrono::steady_clock::time_point t0;
    // Used by fail and by the abort report, so a late failure shows the last upload percentage
    // instead of 0.
    double last_percentage = 0.0;
    // Starts at 1 and goes up with every chunk sent, resends included.
    uint32_t chunk_index = 1;
    size_t chunk_requests = 0;

    // Generous room for resends; a device that asks for more is stuck in a
    // loop, and each answer would otherwise restart the time-out for ever.
    size_t chunk_count() const { return (image.size() + kChunkSize - 1) / kChunkSize; }
    // Rounding up counts a final partial chunk, so an image of 10 chunks allows 4 * 10 + 100 = 140
    // chunk requests.
    size_t max_chunk_requests() const { return 4 * chunk_count() + 100; }

    void fail(std::string_view message) const { report(io, device_id, EVENT_FAILED, last_percentage, message); }

    // Sends the chunk the device asked for; false when the update must end.
    bool send_chunk(uint32_t offset) {
        // The counter goes up before the check, so with a limit of 140 the 141st request ends the
        // update.
        if (++chunk_requests > max_chunk_requests()) {
            fail(std::string(kTextTooManyRequests) + std::to_string(max_chunk_requests()) + " requests for " +
                 std::to_string(chunk_count()) + " chunks)");
            return false;
        }
        const size_t len = image.size();
        // The offset is widened before the add so it cannot overflow 32 bits, and the end is
        // clamped to the image. The caller has already checked that offset is below the image
        // size.
        const size_t end = std::min<size_t>(size_t{offset} + kChunkSize, len);
        const auto chunk = image.subspan(offset, end - offset);

        proto::InsoleReq req;
        const uint32_t chunk_crc = crc32(chunk);
        req.msg_id = next_message_id();
        req.ota_data = proto::OtaData{};
        req.ota_data->offset = offset;
        req.ota_data->data.assign(chunk.begin(), chunk.end());
        // Set when this chunk reaches or passes the end of the image.
        req.ota_data->is_last = size_t{offset} + kChunkSize >= len;
        req.ota_data->chunk_index = chunk_index;
        req.ota_data->crc32 = chunk_crc;
        if (auto sent = send_request(io, device_id, req); !sent) {
            fail(sent.error().message);
            return false;
        }

        // Progress is the end offset over the image size: an end of 5000 in a 10000-byte image
        // gives 50.
        const double percentage = static_cast<double>(end) / static_cast<double>(len) * 100.0;
        const auto since_t0 = std::chrono::steady_clock::now() - t0;
        // Guards against a zero or negative clock difference, which would otherwise divide by zero
        // below.
        const double elapsed = since_t0.count() > 0 ? std::chrono::duration<double>(since_t0).count() : 0.0;
        // Units of 1024 bytes per second, counted by end offset so that a
        // resent chunk is not counted twice.
        const double speed_kbps = elapsed > 0.0 ? static_cast<double>(end) / elapsed * (1.0 / 1024.0) : 0.0;
        // Remaining KiB over the speed: 6144 bytes left at 2 KiB/s gives 3 s.
        const double eta_secs = speed_kbps > 0.0 ? static_cast<double>(len - end) * (1.0 / 1024.0) / speed_kbps : 0.0;
        report(io, device_id, EVENT_UPLOADING, percentage, std::string(kTextUploading) + std::to_string(offset),
               speed_kbps, eta_secs);
        last_percentage = percentage;
        ++chunk_index;
        return true;
    }

    // Acts on one device answer; false when the update has ended.
    bool handle(const proto::OtaResp& resp) {
        // Any nonzero result ends the update, whatever the state.
        if (resp.result != 0) {
            fail(std::string(kTextResultError) + std::to_string(resp.result));
            return false;
        }
        switch (resp.state) {
            case proto::OTA_DOWNLOADING:
                if (resp.offset < image.size()) return send_chunk(resp.offset);
                // A device asking past the end has everything.
                report(io, device_id, EVENT_VERIFYING, 100.0, kTextUploadComplete);
                // A failed verify request shows as the device's silence.
                (void)send_request(io, device_id, command_request(proto::OTA_CMD_VERIFY));
                // Keeps the loop running so the device's next answer, which should be verifying or
                // rebooting, is awaited.
                return true;
            case proto::OTA_DOWNLOAD_FINISHED:
                report(io, device_id, EVENT_VERIFYING, 100.0, kTextDownloadFinished);
                (void)send_request(io, device_id, command_request(proto::OTA_CMD_VERIFY));
                return true;
            case proto::OTA_VERIFYING:
                report(io, device_id, EVENT_VERIFYING, 100.0, kTextVerifyingOnDevice);
                return true;
            case proto::OTA_REBOOTING:
                report(io, device_id, EVENT_REBOOTING, 100.0, kTextRebooting);
                // Completion is reported only for a reboot request that went out.
                if (auto sent = send_request(io, device_id, command_request(proto::OTA_CMD_REBOOT)); !sent) {
                    fail(sent.error().message);
                    return false;
                }
                // Waits the configured time before reporting completion; the update returns right
                // after.
                std::this_thread::sleep_for(timing.before_completed);
                report(io, device_id, EVENT_COMPLETED, 100.0, kTextCompleted);
                return false;
            case proto::OTA_ABORT: report(io, device_id, EVENT_ABORTED, last_percentage, kTextAborted); return false;
            // States not listed here, including unknown values, end the update as failures.
            default: fail(kTextInvalidState); return false;
        }
    }
};

}  // namespace

// A process-wide counter shared by all updates. Relaxed ordering is enough because only distinct
// values matter, and it wraps after 2^32 ids.
uint32_t next_message_id() {
    static std::atomic<uint32_t> counter{kFirstMessageId};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

void run_update(const std::string& device_id, std::span<const uint8_t> image, const UpdateIo& io,
                const UpdateTiming& timing) {
    log::write(log::Level::Info, log::kTargetDfu, "DFU thread started for device: ", device_id,
               ", size: ", image.size());

    report(io, device_id, EVENT_LOADING, 0.0, kTextLoading);
    std::this_thread::sleep_for(timing.after_loading);

    report(io, device_id, EVENT_CHECKSUM, 0.0, kTextChecksum);
    const uint32_t image_crc = crc32(image);

    // Registered before the start command is sent, so an answer arriving right away already has a
    // waiter. It is held until run_update returns.
    const WaiterRegistration registration(device_id, std::make_shared<OtaWaiter>());

    std::this_thread::sleep_for(timing.before_handshake);
    report(io, device_id, EVENT_HANDSHAKE, 0.0, kTextHandshake);

    proto::InsoleReq start = command_request(proto::OTA_CMD_START);
    start.ota_cmd->fw_size = static_cast<uint32_t>(image.size());
    start.ota_cmd->fw_crc32 = image_crc;
    if (auto sent = send_request(io, device_id, start); !sent) {
        report(io, device_id, EVENT_FAILED, 0.0, sent.error().message);
        return;
    }

    // The remaining members keep their defaults: percentage 0, chunk index 1, no requests counted.
    Update update{device_id, image, io, timing, std::chrono::steady_clock::now()};
    for (;;) {
        // An empty result means no answer came within the time-out. Each answer starts a new wait,
        // which is why the request cap is needed.
        const auto resp = registration.waiter().take(timing.response_timeout);
        if (!resp) {
            update.fail(kTextTimeout);
            break;
        }
        if (!update.handle(*resp)) break;
    }

    log::write(log::Level::Info, log::kTargetDfu, "DFU thread terminated for device: ", device_id);
}

// A std::thread that cannot start throws std::system_error, which start_update catches.
void spawn_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// device_id and io are copied into the worker, not moved: the failure path
// below still reports with them when no thread can start.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
Result<void> start_update(std::string device_id, std::vector<uint8_t> image, UpdateIo io, const SpawnThread& spawn) {
    try {
        // The closure owns the image, so the span run_update receives stays valid for the whole
        // worker. Timing takes its default.
        spawn([device_id, image = std::move(image), io] {
            try {
                run_update(device_id, image, io);
            } catch (...) {
                // Out of memory inside the worker: end the update with a
                // failure rather than take the host process down.
                try {
                    // The inner try keeps an exception from the report itself from escaping the
                    // worker.
                    report(io, device_id, EVENT_FAILED, 0.0, kTextOutOfMemory);
                } catch (...) {}
            }
        });
        return {};
    } catch (const std::system_error&) {
        report(io, device_id, EVENT_FAILED, 0.0, kTextNoThread);
        return fail(Error{std::string(kTextNoThread)});
    }
}

}  // namespace zvis::dfu
