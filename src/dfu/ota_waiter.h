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
#include <utility>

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

// A waiter registered for as long as this object lives, so no path out of
// an update (a return, an exception) leaves it behind. One owner: the
// update worker; not copyable or movable.
class WaiterRegistration {
public:
    WaiterRegistration(std::string device_id, std::shared_ptr<OtaWaiter> waiter)
        : device_id_(std::move(device_id)), waiter_(std::move(waiter)) {
        register_waiter(device_id_, waiter_);
    }
    ~WaiterRegistration() { unregister_waiter(device_id_, waiter_); }
    WaiterRegistration(const WaiterRegistration&) = delete;
    WaiterRegistration& operator=(const WaiterRegistration&) = delete;

    OtaWaiter& waiter() const { return *waiter_; }

private:
    std::string device_id_;
    std::shared_ptr<OtaWaiter> waiter_;
};

// Post a device response to the waiter of device_id, if any (else dropped).
void post_ota_response(std::string_view device_id, const proto::OtaResp& resp);
// Post an abort to the waiter of device_id, if any.
void post_abort(std::string_view device_id);

}  // namespace zvis::dfu
