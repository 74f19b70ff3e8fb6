// The mock device against a real update worker, through the C interface.
#include <gtest/gtest.h>

#include <thread>

#include "dfu/ota_waiter.h"
#include "expected_update.h"
#include "zvis.h"

namespace zvis::test {
namespace {

struct MockCase {
    const char* name;
    size_t size;
    bool mock_first;  // the mock searches before the update has registered
};
void PrintTo(const MockCase& c, std::ostream* os) { *os << c.name; }

class MockDfuConcurrency : public DfuUpdate, public ::testing::WithParamInterface<MockCase> {};

// The mock asks for offsets 0, 512, ..., 10240 every 150 ms, then reports
// VERIFYING and REBOOTING: an offset at or past the end of a shorter image
// means "verify"; a longer image is cut at the chunk of offset 10240.
TEST_P(MockDfuConcurrency, RunsTheWholeTimetable) {
    const MockCase& c = GetParam();
    const std::string id = std::string("mock-") + c.name;
    const std::vector<uint8_t> image = make_image(c.size);
    // The device never answers a request, so every response the worker acts on has to come from
    // the mock thread's timetable.
    ScriptedDevice device(id, [](const InsoleReq&) { return std::optional<OtaResp>(); });

    // In the mock-first case the 300 ms pause makes the mock search for the update's waiter before
    // zvis_start_dfu registers one; that is well under the two seconds after which the mock gives
    // up.
    if (c.mock_first) {
        ASSERT_EQ(zvis_start_mock_dfu(id.c_str()), 0);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    } else {
        ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
        ASSERT_EQ(zvis_start_mock_dfu(id.c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(finish(device, 14s));

    std::vector<InsoleReq> requests = {start_request(image)};
    std::vector<Ev> events = kHead;
    uint32_t index = 1;
    // Each of the 21 timetable offsets yields one expected request: a chunk while the offset lies
    // inside the image, else a VERIFY command. Image4096 gives chunks at 0 to 3584 and 13 VERIFY
    // commands, Image10240 gives 20 chunks and one VERIFY, Image12000 gives 21 chunks and none.
    for (uint32_t offset = 0; offset <= 10240; offset += kChunk) {
        if (offset < c.size) {
            requests.push_back(chunk_request(image, offset, index++));
            events.push_back(uploading(offset, c.size));
        } else {
            requests.push_back(command_request(proto::OTA_CMD_VERIFY));
            events.push_back(kUploadComplete);
        }
    }
    // The REBOOT request follows the mock's VERIFYING report, then the closing events.
    requests.push_back(command_request(proto::OTA_CMD_REBOOT));
    events = concat(events, {kVerifyingOnDevice, kRebooting, kCompleted});

    EXPECT_EQ(summary(device.events()), events);
    expect_requests(device.requests(), requests);
    EXPECT_TRUE(logged("Mock DFU thread started for device: " + id));
    EXPECT_TRUE(logged("Mock DFU thread finished for device: " + id));
}

INSTANTIATE_TEST_SUITE_P(Cases, MockDfuConcurrency,
                         ::testing::Values(MockCase{"Image10240", 10240, false}, MockCase{"Image4096", 4096, true},
                                           MockCase{"Image12000", 12000, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// With no update running the mock finds no registered waiter, logs the failure and reports nothing
// to the device.
TEST_F(DfuUpdate, MockWithoutUpdateGivesUpAfterTwoSeconds) {
    const std::string id = "mock-alone";
    ScriptedDevice device(id, cooperative_answer);
    const std::string failure = "[Core][ERROR][dfu] Mock DFU failed: OtaWaiter not registered by client DFU thread.\n";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zvis_start_mock_dfu(id.c_str()), 0);
    // Polls the log every 20 ms for up to 6 s, so a missing failure message fails the test instead
    // of hanging it.
    while (!capture_.contains(failure) && std::chrono::steady_clock::now() - start < 6s)
        std::this_thread::sleep_for(20ms);

    ASSERT_TRUE(capture_.contains(failure));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(logged("Mock DFU thread started for device: " + id));
    EXPECT_FALSE(capture_.contains("Mock DFU thread finished"));
    EXPECT_TRUE(device.events().empty());
    EXPECT_TRUE(device.requests().empty());
}

}  // namespace
}  // namespace zvis::test
