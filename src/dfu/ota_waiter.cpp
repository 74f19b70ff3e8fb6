#include "dfu/ota_waiter.h"

#include <unordered_map>

namespace zvis::dfu {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<OtaWaiter>> waiters;
};

// Never destroyed: detached workers and mock threads may still use it
// while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void OtaWaiter::post(const proto::OtaResp& resp) {
    std::lock_guard lock(mutex_);
    slot_ = resp;
    cv_.notify_all();
}

void OtaWaiter::post_abort() {
    std::lock_guard lock(mutex_);
    abort_pending_ = true;
    cv_.notify_all();
}

void OtaWaiter::wake_without_post() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

std::optional<proto::OtaResp> OtaWaiter::take(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return abort_pending_ || slot_.has_value(); });
    if (abort_pending_) {
        // The abort ends the update; a device response behind it is moot.
        abort_pending_ = false;
        slot_.reset();
        return proto::OtaResp{proto::OTA_ABORT, 0, proto::OTA_RESULT_OK};
    }
    std::optional<proto::OtaResp> taken;
    taken.swap(slot_);
    return taken;
}

void register_waiter(const std::string& device_id, std::shared_ptr<OtaWaiter> waiter) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.waiters[device_id] = std::move(waiter);
}

void unregister_waiter(const std::string& device_id, const std::shared_ptr<OtaWaiter>& own) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.waiters.find(device_id);
    if (it != r.waiters.end() && it->second == own) r.waiters.erase(it);
}

std::shared_ptr<OtaWaiter> lookup_waiter(const std::string& device_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.waiters.find(device_id);
    return it == r.waiters.end() ? nullptr : it->second;
}

void post_ota_response(std::string_view device_id, const proto::OtaResp& resp) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Posting under the registry lock keeps a concurrent unregister from
    // slipping between the lookup and the post (registry before waiter).
    auto it = r.waiters.find(std::string(device_id));
    if (it != r.waiters.end()) it->second->post(resp);
}

void post_abort(std::string_view device_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.waiters.find(std::string(device_id));
    if (it != r.waiters.end()) it->second->post_abort();
}

}  // namespace zvis::dfu
