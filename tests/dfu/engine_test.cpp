// The update worker driven directly, with its I/O functions injected.
#include "dfu/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "dfu/ota_waiter.h"

namespace zvis::dfu {
namespace {

using namespace std::chrono_literals;

// Keeps progress events under a mutex, because the worker reports from its own thread; snapshot
// returns a copy taken under the lock.
struct Recorder {
    std::mutex mutex;
    std::vector<Progress> events;

    ReportProgress reporter() {
        return [this](const std::string&, const Progress& p) {
            std::lock_guard lock(mutex);
            events.push_back(p);
        };
    }
    std::vector<Progress> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST(DfuEngine, ThreadThatCannotStartEndsTheUpdate) {
    Recorder recorder;
    std::atomic<int> writes{0};
    UpdateIo io{[&](const std::string&, std::span<const uint8_t>) -> Result<void> {
                    ++writes;
                    return {};
                },
                recorder.reporter()};
    // The spawner throws the std::system_error that std::thread raises when no thread can start.
    // start_update must turn this into a failed result plus a single EVENT_FAILED report at 0%,
    // with nothing written.
    const auto refuse = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };

    const auto started = start_update("engine-no-thread", {1, 2, 3}, io, refuse);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "Failed to start DFU worker thread");
    const auto events = recorder.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, EVENT_FAILED);
    EXPECT_EQ(events[0].message, "Failed to start DFU worker thread");
    EXPECT_EQ(events[0].percentage, 0.0);
    EXPECT_EQ(writes.load(), 0);
}

// A worker that throws after registering its waiter must not leave it
// registered: later answers for the device would go to a dead waiter.
TEST(DfuEngine, ThrowingWorkerLeavesNoWaiter) {
    struct Case {
        const char* name;
        bool throw_in_send;      // the START request's write throws
        int32_t throw_on_event;  // reporting this event throws (-1: none)
    };
    // Each case throws std::bad_alloc at a different point: in the START write, or while reporting
    // the handshake. Both must end in EVENT_FAILED with "Out of memory".
    for (const Case& c : {Case{"send", true, -1}, Case{"report", false, EVENT_HANDSHAKE}}) {
        SCOPED_TRACE(c.name);
        // Each case uses its own device id, so a waiter left by one case cannot satisfy the
        // other's lookup.
        const std::string id = std::string("engine-throws-") + c.name;
        Recorder recorder;
        const auto record = recorder.reporter();
        UpdateIo io{[&](const std::string&, std::span<const uint8_t>) -> Result<void> {
                        if (c.throw_in_send) throw std::bad_alloc();
                        return {};
                    },
                    [&](const std::string& device_id, const Progress& p) {
                        // The throw comes before record, so the handshake event is not recorded,
                        // while the later EVENT_FAILED report is.
                        if (p.event_type == c.throw_on_event) throw std::bad_alloc();
                        record(device_id, p);
                    }};
        // Runs the worker on the calling thread, so start_update returns only after the update has
        // ended and the checks need no waiting.
        const auto inline_spawn = [](std::function<void()> body) { body(); };

        ASSERT_TRUE(start_update(id, {1, 2, 3}, io, inline_spawn).ok());
        EXPECT_EQ(lookup_waiter(id), nullptr);
        const auto events = recorder.snapshot();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event_type, EVENT_FAILED);
        EXPECT_EQ(events.back().message, "Out of memory");
    }
}

// A first update of a device ends (its handshake fails) after a second one
// has registered: the second must keep its waiter and still get answers.
TEST(DfuEngineConcurrency, EndingUpdateLeavesLaterUpdateRegistered) {
    const std::string id = "engine-two-updates";
    const std::vector<uint8_t> image(600, 0x5A);

    // The first update's write blocks on this until the second has written its START. That way the
    // second has registered before the first fails and unregisters.
    std::promise<void> second_sent_start;
    auto second_ready = second_sent_start.get_future().share();
    std::once_flag once;

    Recorder first_events;
    UpdateIo first_io{[&](const std::string&, std::span<const uint8_t>) -> Result<void> {
                          second_ready.wait();
                          return fail(Error{"No BLE write callback registered"});
                      },
                      first_events.reporter()};
    Recorder second_events;
    UpdateIo second_io{[&](const std::string&, std::span<const uint8_t>) -> Result<void> {
                           // call_once because std::promise allows a single set_value; a second
                           // call from a later write would throw.
                           std::call_once(once, [&] { second_sent_start.set_value(); });
                           return {};
                       },
                       second_events.reporter()};

    std::thread first([&] { run_update(id, image, first_io); });
    while (!lookup_waiter(id)) std::this_thread::sleep_for(5ms);
    std::thread second([&] { run_update(id, image, second_io); });

    first.join();  // has unregistered by now
    // With the first update gone, this ABORT posted for the device must reach the second update's
    // waiter and end it with EVENT_ABORTED.
    post_ota_response(id, proto::OtaResp{proto::OTA_ABORT, 0, 0});
    second.join();

    const auto a = first_events.snapshot();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back().event_type, EVENT_FAILED);
    EXPECT_EQ(a.back().message, "No BLE write callback registered");
    const auto b = second_events.snapshot();
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.back().event_type, EVENT_ABORTED) << b.back().message;
    // Once both updates have ended, neither may leave a waiter behind for the device.
    EXPECT_EQ(lookup_waiter(id), nullptr);
}

}  // namespace
}  // namespace zvis::dfu
