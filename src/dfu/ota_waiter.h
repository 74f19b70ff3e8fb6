// The rendezvous between the receive path and a firmware-update worker: one
// waiter per device identifier, holding the latest OtaResp not yet taken.
// Lock order: the registry lock before a waiter's lock, never the reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages.h"

namespace zvis::dfu {

class OtaWaiter {
public:
    // Store a device response, replacing one not yet taken, and wake the
    // taker. A pending abort is not replaced: it wins until taken.
    void post(const proto::OtaResp& resp);

    // Request an abort: take() returns {state ABORT} ahead of any response.
    void post_abort();

    // Wait until a response is there or the time-out has passed (spurious
    // wake-ups do not end the wait early). Takes the response out.
    std::optional<proto::OtaResp> take(std::chrono::milliseconds timeout);

    // Wake every taker without posting anything: to a taker this looks
    // exactly like a spurious wake-up. Used by tests of take().
    void wake_without_post();

private:
    std::mutex mutex_;
    std::optional<proto::OtaResp> slot_;
    bool abort_pending_ = false;
    std::condition_variable cv_;
};

// Registry (process-wide, created on first use).
void register_waiter(const std::string& device_id, std::shared_ptr<OtaWaiter> waiter);
// Removes the waiter registered under device_id only if it is `own`, so an
// ending update never tears down a later update of the same device.
void unregister_waiter(const std::string& device_id, const std::shared_ptr<OtaWaiter>& own);
std::shared_ptr<OtaWaiter> lookup_waiter(const std::string& device_id);

// Post a device response to the waiter of device_id, if any (else dropped).
void post_ota_response(std::string_view device_id, const proto::OtaResp& resp);
// Post an abort to the waiter of device_id, if any.
void post_abort(std::string_view device_id);

}  // namespace zvis::dfu
