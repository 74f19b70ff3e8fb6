/*
 * Tests OtaWaiter, a one-slot mailbox between the thread that receives device responses and the
 * update worker, and the per-device registry that routes posts to it. post overwrites any unread
 * response, post_abort sets an abort that later posts cannot replace, and take empties the slot or
 * returns nothing once its timeout runs out. The registry delivers to the waiter currently stored
 * for an id, drops posts for ids with none, and unregisters only the exact waiter it is given.
 */
#include "dfu/ota_waiter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zvis::dfu {
namespace {

using namespace std::chrono_literals;
using proto::OtaResp;

// Fields run state, offset, result; kAbort is what take yields once an abort was posted.
const OtaResp kFirst{proto::OTA_DOWNLOADING, 0, 0};
const OtaResp kSecond{proto::OTA_DOWNLOADING, 512, 0};
const OtaResp kAbort{proto::OTA_ABORT, 0, 0};

TEST(OtaWaiter, KeepsOnlyTheLatestResponse) {
    OtaWaiter waiter;
    waiter.post(kFirst);
    waiter.post(kSecond);
    // take empties the slot, so the second call finds nothing and waits out its 10 ms.
    EXPECT_EQ(waiter.take(0ms), kSecond);
    EXPECT_EQ(waiter.take(10ms), std::nullopt);
}

TEST(OtaWaiter, EmptySlotTimesOut) {
    OtaWaiter waiter;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiter.take(100ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

// An abort must survive device responses posted before the worker takes it,
// whichever came first.
TEST(OtaWaiter, PendingAbortWinsOverResponses) {
    {
        OtaWaiter waiter;
        waiter.post_abort();
        waiter.post(kSecond);
        EXPECT_EQ(waiter.take(0ms), kAbort);
    }
    {
        OtaWaiter waiter;
        waiter.post(kFirst);
        waiter.post_abort();
        waiter.post(kSecond);
        EXPECT_EQ(waiter.take(0ms), kAbort);
    }
}

TEST(OtaWaiterRegistry, PostsReachOnlyTheRegisteredWaiter) {
    const std::string id = "registry-post";
    post_ota_response(id, kFirst);  // nobody registered: dropped
    auto waiter = std::make_shared<OtaWaiter>();
    register_waiter(id, waiter);
    // The post made before registration never reaches the new waiter.
    EXPECT_EQ(waiter->take(0ms), std::nullopt);

    post_ota_response(id, kSecond);
    // A post to another id leaves this waiter's slot untouched.
    post_ota_response("registry-other", kFirst);
    EXPECT_EQ(waiter->take(0ms), kSecond);

    post_abort(id);
    post_ota_response(id, kFirst);
    EXPECT_EQ(waiter->take(0ms), kAbort);
    unregister_waiter(id, waiter);
    EXPECT_EQ(lookup_waiter(id), nullptr);
}

// An update that ends must not tear down the waiter of a later update of
// the same device.
TEST(OtaWaiterRegistry, UnregisterRemovesOnlyOwnWaiter) {
    const std::string id = "registry-replace";
    auto first = std::make_shared<OtaWaiter>();
    auto second = std::make_shared<OtaWaiter>();
    register_waiter(id, first);
    // A second registration for the same id replaces the first; the first stays alive only through
    // its own shared pointer.
    register_waiter(id, second);
    EXPECT_EQ(lookup_waiter(id), second);

    post_ota_response(id, kFirst);
    EXPECT_EQ(first->take(0ms), std::nullopt);
    EXPECT_EQ(second->take(0ms), kFirst);

    // first no longer matches the stored waiter, so this call leaves second in place.
    unregister_waiter(id, first);
    EXPECT_EQ(lookup_waiter(id), second);
    unregister_waiter(id, second);
    EXPECT_EQ(lookup_waiter(id), nullptr);
}

TEST(OtaWaiterConcurrency, PostDuringWaitEndsIt) {
    OtaWaiter waiter;
    auto taken = std::async(std::launch::async, [&] { return waiter.take(10s); });
    // The 50 ms pause gives take time to start waiting, so the post has to wake it from inside the
    // wait.
    std::this_thread::sleep_for(50ms);
    waiter.post(kSecond);
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taken.get(), kSecond);
}

// Wake-ups without a response (spurious, or another taker was faster) must
// neither end the wait with nothing nor lose the response posted later.
TEST(OtaWaiterConcurrency, WakeWithoutPostKeepsWaiting) {
    OtaWaiter waiter;
    auto taken = std::async(std::launch::async, [&] { return waiter.take(10s); });
    // Thirty wake-ups 10 ms apart, about 300 ms in all, well inside the 10 s wait.
    for (int i = 0; i < 30; ++i) {
        waiter.wake_without_post();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(taken.wait_for(0ms), std::future_status::timeout);
    waiter.post(kFirst);
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taken.get(), kFirst);
}

TEST(OtaWaiterConcurrency, WakeWithoutPostReturnsNothingOnlyAtDeadline) {
    OtaWaiter waiter;
    const auto start = std::chrono::steady_clock::now();
    auto taken = std::async(std::launch::async, [&] { return waiter.take(300ms); });
    while (taken.wait_for(5ms) != std::future_status::ready) waiter.wake_without_post();
    EXPECT_EQ(taken.get(), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(OtaWaiterConcurrency, AbortFromAnotherThreadEndsWait) {
    const std::string id = "registry-abort-thread";
    auto waiter = std::make_shared<OtaWaiter>();
    register_waiter(id, waiter);
    auto taken = std::async(std::launch::async, [&] { return waiter->take(10s); });
    std::this_thread::sleep_for(50ms);
    // The abort goes by id through the registry while take blocks on another thread.
    post_abort(id);
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taken.get(), kAbort);
    unregister_waiter(id, waiter);
}

}  // namespace
}  // namespace zvis::dfu
