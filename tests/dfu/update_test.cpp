// Whole updates through the C interface: zvis_start_dfu, the BLE-write and
// DFU-progress callbacks, and the device's answers fed back through
// zvis_did_receive_data, as a host application would run them.
#include <gtest/gtest.h>

#include <thread>

#include "c/dfu_entry.h"
#include "dfu/ota_waiter.h"
#include "expected_update.h"
#include "zvis.h"

namespace zvis::test {
namespace {

// ---- complete updates ------------------------------------------------------

struct UploadCase {
    const char* name;
    size_t size;
    OtaResp after_last_chunk;  // the device's answer to the last chunk
    // Expected message of the type-4 event at 100% that follows the last chunk.
    std::string verify_message;
};
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class DfuUpload : public DfuUpdate, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(DfuUpload, WritesEveryChunkAndCompletes) {
    const UploadCase& c = GetParam();
    const std::string id = std::string("upload-") + c.name;
    const std::vector<uint8_t> image = make_image(c.size);
    ScriptedDevice device(
        id,
        [&](const InsoleReq& req) -> std::optional<OtaResp> {
            // The chunk whose end reaches the image size gets the case's answer instead of the
            // next offset; for Short1000 that is the chunk at 512, since 512 + 512 >= 1000.
            if (req.ota_data && req.ota_data->offset + kChunk >= c.size) return c.after_last_chunk;
            return cooperative_answer(req);
        },
        reboot_after_verifying);

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 10s));

    std::vector<InsoleReq> expected = {start_request(image)};
    std::vector<Ev> events = kHead;
    uint32_t index = 1;
    // Expected chunks: one per 512-byte step below the size, indexed from 1, e.g. offsets 0 and
    // 512 for 1000 bytes and offset 0 only for 1 byte.
    for (uint32_t offset = 0; offset < c.size; offset += kChunk) {
        expected.push_back(chunk_request(image, offset, index++));
        events.push_back(uploading(offset, c.size));
    }
    expected.push_back(command_request(proto::OTA_CMD_VERIFY));
    expected.push_back(command_request(proto::OTA_CMD_REBOOT));
    // After the uploads come the case's type-4 message at 100%, then the device-side verify, the
    // reboot and completion.
    events = concat(events, {{4, 100, c.verify_message}, kVerifyingOnDevice, kRebooting, kCompleted});

    expect_requests(device.requests(), expected);
    const auto reported = device.events();
    EXPECT_EQ(summary(reported), events);
    for (const auto& e : reported) {
        // Only type-3 upload events carry speed and ETA; every other event must report both as
        // zero.
        if (e.event_type != 3) {
            EXPECT_EQ(e.speed_kbps, 0.0) << e.message;
            EXPECT_EQ(e.eta_secs, 0.0) << e.message;
            continue;
        }
        // The percentage maps back to a byte offset, and the ETA must equal the remaining bytes
        // over speed times 1024 bytes per second; e.g. 50% of 1024 gives end 512, so eta * speed *
        // 1024 must be 512.
        const double end = e.percentage / 100.0 * static_cast<double>(c.size);
        EXPECT_GT(e.speed_kbps, 0.0) << e.message;
        EXPECT_NEAR(e.eta_secs * e.speed_kbps * 1024.0, static_cast<double>(c.size) - end, 1e-6) << e.message;
    }
    EXPECT_TRUE(logged("DFU thread started for device: " + id + ", size: " + std::to_string(c.size)));
    EXPECT_TRUE(logged("DFU thread terminated for device: " + id));
}

// OffsetPastEnd shows that an offset far past the end still counts as done, and DownloadFinished
// that the finished state brings a different verify message; the sizes cover exact, short,
// single-chunk and one-byte images.
INSTANTIATE_TEST_SUITE_P(
    Cases, DfuUpload,
    ::testing::Values(
        UploadCase{"Exact1024", 1024, {proto::OTA_DOWNLOADING, 1024, 0}, "Firmware upload complete. Verifying..."},
        UploadCase{"Short1000", 1000, {proto::OTA_DOWNLOADING, 1000, 0}, "Firmware upload complete. Verifying..."},
        UploadCase{"OffsetPastEnd", 1000, {proto::OTA_DOWNLOADING, 70000, 0}, "Firmware upload complete. Verifying..."},
        UploadCase{"DownloadFinished", 1000, {proto::OTA_DOWNLOAD_FINISHED, 0, 0}, "Verifying firmware image..."},
        UploadCase{"OneChunk", 512, {proto::OTA_DOWNLOADING, 512, 0}, "Firmware upload complete. Verifying..."},
        UploadCase{"OneByte", 1, {proto::OTA_DOWNLOADING, 1, 0}, "Firmware upload complete. Verifying..."}),
    [](const auto& p) { return std::string(p.param.name); });

// The device decides what is sent: a repeated or earlier offset goes out
// again, with the next chunk index; speed counts the end offset only.
TEST_F(DfuUpdate, ResendsWhateverOffsetTheDeviceAsksFor) {
    const std::string id = "resend";
    const std::vector<uint8_t> image = make_image(1536);
    // The START answer gives offset 0 and each chunk answer the next entry, so six chunks go out,
    // at 0, 512, 512, 0, 512 and 1024 with indices 1 to 6, and 1536, the image size, brings
    // VERIFY.
    const std::vector<uint32_t> asked = {0, 512, 512, 0, 512, 1024, 1536};
    size_t next = 0;
    ScriptedDevice device(
        id,
        [&](const InsoleReq& req) -> std::optional<OtaResp> {
            if (req.ota_cmd && req.ota_cmd->cmd == proto::OTA_CMD_VERIFY) return OtaResp{proto::OTA_VERIFYING, 0, 0};
            // REBOOT gets no direct answer; REBOOTING comes from reboot_after_verifying once the
            // verifying report arrives.
            if (req.ota_cmd && req.ota_cmd->cmd == proto::OTA_CMD_REBOOT) return std::nullopt;
            if (next == asked.size()) return std::nullopt;  // more requests than asked for: fails below
            return OtaResp{proto::OTA_DOWNLOADING, asked[next++], 0};
        },
        reboot_after_verifying);

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 10s));

    std::vector<InsoleReq> expected = {start_request(image)};
    std::vector<Ev> events = kHead;
    for (size_t i = 0; i + 1 < asked.size(); ++i) {
        expected.push_back(chunk_request(image, asked[i], static_cast<uint32_t>(i + 1)));
        events.push_back(uploading(asked[i], image.size()));
    }
    expected.push_back(command_request(proto::OTA_CMD_VERIFY));
    expected.push_back(command_request(proto::OTA_CMD_REBOOT));
    events = concat(events, {kUploadComplete, kVerifyingOnDevice, kRebooting, kCompleted});
    expect_requests(device.requests(), expected);
    EXPECT_EQ(summary(device.events()), events);
}

// Python's start_dfu reaches the worker with an empty image: the device has
// everything at once.
TEST_F(DfuUpdate, EmptyImageThroughInternalEntry) {
    const std::string id = "empty-image";
    ScriptedDevice device(id, cooperative_answer, reboot_after_verifying);
    // This entry accepts an empty image, which zvis_start_dfu rejects with -1, so the worker goes
    // straight from START to VERIFY.
    ASSERT_TRUE(c::start_dfu_update(id, {}));
    ASSERT_NO_FATAL_FAILURE(finish(device, 10s));

    expect_requests(device.requests(), {start_request({}), command_request(proto::OTA_CMD_VERIFY),
                                        command_request(proto::OTA_CMD_REBOOT)});
    EXPECT_EQ(summary(device.events()), concat(kHead, {kUploadComplete, kVerifyingOnDevice, kRebooting, kCompleted}));
}

// ---- updates that fail -----------------------------------------------------

struct FailureCase {
    const char* name;
    ScriptedDevice::OnRequest script;
    std::vector<Ev> after_handshake;
    // Frames the device records before the update ends, the START request included.
    size_t requests_written;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Answers like a cooperative device except for the request that `when`
// picks, which gets `resp`.
ScriptedDevice::OnRequest except(std::function<bool(const InsoleReq&)> when, OtaResp resp) {
    // when is moved into the closure and resp copied, so the script outlives the arguments.
    return [when = std::move(when), resp](const InsoleReq& req) -> std::optional<OtaResp> {
        if (when(req)) return resp;
        return cooperative_answer(req);
    };
}
bool is_start(const InsoleReq& r) { return r.ota_cmd && r.ota_cmd->cmd == proto::OTA_CMD_START; }
bool is_first_chunk(const InsoleReq& r) { return r.ota_data && r.ota_data->offset == 0; }
bool is_verify(const InsoleReq& r) { return r.ota_cmd && r.ota_cmd->cmd == proto::OTA_CMD_VERIFY; }

// Each case uses a 1024-byte image, so the upload events are at offsets 0 and 512; failures after
// the first chunk are expected at 50% and after VERIFY at 100%.
std::vector<FailureCase> failure_cases() {
    const Ev first = uploading(0, 1024), second = uploading(512, 1024);
    return {
        {"ResultWhileRebooting",
         except(is_verify, {proto::OTA_REBOOTING, 0, 3}),
         {first, second, kUploadComplete, {7, 100, "OTA failed with error code: 3"}},
         4},
        {"ResultAtStart",
         except(is_start, {proto::OTA_DOWNLOADING, 0, 7}),
         {{7, 0, "OTA failed with error code: 7"}},
         1},
        {"NegativeResult",
         except(is_first_chunk, {proto::OTA_DOWNLOADING, 512, -2}),
         {first, {7, 50, "OTA failed with error code: -2"}},
         2},
        {"UnknownState", except(is_first_chunk, {9, 512, 0}), {first, {7, 50, "Invalid OTA state received"}}, 2},
        {"UnspecifiedState",
         except(is_start, {proto::OTA_STATE_UNSPECIFIED, 0, 0}),
         {{7, 0, "Invalid OTA state received"}},
         1},
        {"DeviceAborts",
         except(is_first_chunk, {proto::OTA_ABORT, 0, 0}),
         {first, {8, 50, "OTA Aborted by device"}},
         2},
        // The BLE-write callback goes away before the reboot request: the
        // update must not claim completion.
        {"RebootNotSent",
         [](const InsoleReq& req) -> std::optional<OtaResp> {
             // Clears the BLE-write callback from inside the VERIFY write, so the REBOOT frame
             // that follows is never delivered or recorded and four requests remain.
             if (!is_verify(req)) return cooperative_answer(req);
             zvis_set_ble_write_callback(nullptr);
             return OtaResp{proto::OTA_REBOOTING, 0, 0};
         },
         {first, second, kUploadComplete, kRebooting, {7, 100, "No BLE write callback registered"}},
         4},
    };
}

class DfuFailure : public DfuUpdate, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DfuFailure, EndsWithTheFailure) {
    const FailureCase& c = GetParam();
    const std::string id = std::string("failure-") + c.name;
    const std::vector<uint8_t> image = make_image(1024);
    // No progress script is given, so nothing answers progress reports.
    ScriptedDevice device(id, c.script);

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 10s));

    EXPECT_EQ(summary(device.events()), concat(kHead, c.after_handshake));
    // Checks that no frame follows the failing answer.
    EXPECT_EQ(device.requests().size(), c.requests_written);
    EXPECT_TRUE(logged("DFU thread terminated for device: " + id));
}

INSTANTIATE_TEST_SUITE_P(Cases, DfuFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A device that keeps asking for chunks it was already sent would keep the
// update alive for ever (each answer restarts the time-out). Up to
// 4 x chunks + 100 chunk requests are served; one more ends the update.
TEST_F(DfuUpdate, EndlessChunkRequestsEndTheUpdate) {
    const std::vector<uint8_t> image = make_image(1024);  // 2 chunks
    // 108 chunk requests for this two-chunk image.
    constexpr size_t kBound = 4 * 2 + 100;
    struct Case {
        const char* name;
        size_t repeats;  // answers asking for offset 0 again before the device moves on
        bool completes;
    };
    // at-bound: 106 repeats plus the chunks at 0 and 512 make exactly 108 chunk requests and the
    // update completes. over-bound: 107 repeats, so the answer to the 108th asks for a 109th and
    // the update fails with 108 written. for-ever never moves on and fails the same way.
    for (const Case& c : {Case{"at-bound", kBound - 2, true}, Case{"over-bound", kBound - 1, false},
                          Case{"for-ever", SIZE_MAX, false}}) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("endless-") + c.name;
        size_t asked = 0;
        ScriptedDevice device(
            id,
            [&](const InsoleReq& req) -> std::optional<OtaResp> {
                // Only chunk answers are rewritten; START, VERIFY and REBOOT go to the cooperative
                // script.
                if (req.ota_data && asked < c.repeats) {
                    ++asked;
                    return OtaResp{proto::OTA_DOWNLOADING, 0, 0};
                }
                return cooperative_answer(req);
            },
            reboot_after_verifying);

        ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
        ASSERT_NO_FATAL_FAILURE(finish(device, 20s));

        size_t chunk_requests = 0;
        for (const auto& r : device.requests()) chunk_requests += r.req.ota_data.has_value();
        const auto events = device.events();
        ASSERT_FALSE(events.empty());
        if (c.completes) {
            EXPECT_EQ(chunk_requests, kBound);
            EXPECT_EQ(events.back().event_type, 6) << events.back().message;
        } else {
            EXPECT_EQ(chunk_requests, kBound);
            EXPECT_EQ(events.back().event_type, 7);
            EXPECT_EQ(events.back().message,
                      "Device requested chunks too many times (more than 108 requests for 2 chunks)");
            EXPECT_EQ(events.back().percentage, 50.0);
        }
    }
}

TEST_F(DfuUpdate, NoBleWriteCallbackFailsAtHandshake) {
    const std::string id = "no-ble-write";
    const std::vector<uint8_t> image = make_image(700);
    // With no BLE-write callback the START frame cannot be sent, so the update fails at 0% before
    // any answer.
    ScriptedDevice device(id, cooperative_answer, {}, /*install_ble_write=*/false);

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 5s));

    EXPECT_EQ(summary(device.events()), concat(kHead, {{7, 0, "No BLE write callback registered"}}));
    EXPECT_TRUE(logged("DFU thread started for device: " + id + ", size: 700"));
    EXPECT_FALSE(capture_.contains("DFU thread terminated"));
}

TEST_F(DfuUpdate, SilentDeviceTimesOut) {
    const std::string id = "silent";
    const std::vector<uint8_t> image = make_image(1024);
    ScriptedDevice device(id, [](const InsoleReq&) { return std::optional<OtaResp>(); });

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 12s));

    const auto events = device.events();
    EXPECT_EQ(summary(events), concat(kHead, {{7, 0, "Timeout waiting for OTA response"}}));
    // kHead plus the time-out event, four events in all.
    ASSERT_EQ(events.size(), 4u);
    // The time-out event comes at least 4.9 s after the last handshake event, a 5 s wait with 100
    // ms of slack.
    EXPECT_GE(events[3].at - events[2].at, 4900ms);
    // Only START was written; nothing follows the time-out.
    EXPECT_EQ(device.requests().size(), 1u);
}

// ---- aborts (the host's thread against the worker) --------------------------

using DfuAbortConcurrency = DfuUpdate;

TEST_F(DfuAbortConcurrency, WhileWaitingEndsAtOnce) {
    const std::string id = "abort-waiting";
    const std::vector<uint8_t> image = make_image(1024);
    // START is answered so the worker moves on to the first chunk, whose answer never comes.
    ScriptedDevice device(id, [](const InsoleReq& req) -> std::optional<OtaResp> {
        if (is_start(req)) return OtaResp{proto::OTA_DOWNLOADING, 0, 0};
        return std::nullopt;  // the first chunk is never answered
    });

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    // Two requests, START and the first chunk, put the abort into the wait for the chunk's answer.
    ASSERT_TRUE(device.wait_requests(2, 5s));
    EXPECT_EQ(zvis_abort_dfu(id.c_str()), 0);
    // Well before the 5 s time-out of the pending wait.
    ASSERT_NO_FATAL_FAILURE(finish(device, 3s));

    // A host abort ends with the same type-8 event and message as an abort sent by the device, at
    // 50%.
    EXPECT_EQ(summary(device.events()), concat(kHead, {uploading(0, 1024), {8, 50, "OTA Aborted by device"}}));
    EXPECT_TRUE(logged("DFU thread terminated for device: " + id));
}

// The device answers after the host asked to abort but before the worker
// took the abort: the abort still wins and nothing more is sent.
TEST_F(DfuAbortConcurrency, NotLostToLaterResponse) {
    const std::string id = "abort-then-answer";
    const std::vector<uint8_t> image = make_image(1024);
    ScriptedDevice device(id, [&](const InsoleReq& req) -> std::optional<OtaResp> {
        // zvis_abort_dfu runs inside the worker's write of the first chunk and the cooperative
        // answer is posted after it; the pending abort must still be what the worker takes.
        if (is_first_chunk(req)) {
            EXPECT_EQ(zvis_abort_dfu(id.c_str()), 0);
        }
        return cooperative_answer(req);
    });

    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 5s));

    EXPECT_EQ(summary(device.events()), concat(kHead, {uploading(0, 1024), {8, 50, "OTA Aborted by device"}}));
    // START and the first chunk only: nothing is sent after the abort.
    EXPECT_EQ(device.requests().size(), 2u);
}

TEST_F(DfuAbortConcurrency, WithoutUpdateChangesNothing) {
    const std::string id = "abort-before";
    // An abort for an id with no update returns 0 and registers nothing, so it cannot abort a
    // later update of that id.
    EXPECT_EQ(zvis_abort_dfu(id.c_str()), 0);
    EXPECT_EQ(dfu::lookup_waiter(id), nullptr);

    const std::vector<uint8_t> image = make_image(600);
    ScriptedDevice device(id, cooperative_answer, reboot_after_verifying);
    ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
    ASSERT_NO_FATAL_FAILURE(finish(device, 10s));
    EXPECT_EQ(summary(device.events()).back(), kCompleted);
}

// ---- message ids and arguments ---------------------------------------------

// Ids start at 100 only in a process that sent no OTA request before, as
// each test does when run on its own.
TEST_F(DfuUpdate, MessageIdsRunOnAcrossUpdates) {
    // Message ids come from process-wide state, so the expected run from 100 holds only when this
    // is the only test run.
    if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) {
        GTEST_SKIP() << "needs a process of its own";
    }
    const std::vector<uint8_t> image = make_image(1024);
    uint32_t next = 100;
    // Ids continue across updates: 100 to 104 for the first device, 105 to 109 for the second.
    for (const std::string id : {"ids-first", "ids-second"}) {
        ScriptedDevice device(id, cooperative_answer, reboot_after_verifying);
        ASSERT_EQ(zvis_start_dfu(id.c_str(), image.data(), image.size()), 0);
        ASSERT_NO_FATAL_FAILURE(finish(device, 10s));
        const auto written = device.requests();
        ASSERT_EQ(written.size(), 5u);  // start, 2 chunks, verify, reboot
        for (const auto& w : written) EXPECT_EQ(w.req.msg_id, next++);
    }
}

TEST_F(DfuUpdate, ArgumentErrorsStartNothing) {
    const std::string id = "arguments";
    const char* bad_utf8 = "\xff\xfe";
    const uint8_t data[4] = {1, 2, 3, 4};
    ScriptedDevice device(id, cooperative_answer);

    // A zero size or a null pointer gives -1 and bad_utf8 gives -2, for each of the three entry
    // points.
    EXPECT_EQ(zvis_start_dfu(id.c_str(), data, 0), -1);
    EXPECT_EQ(zvis_start_dfu(nullptr, data, 4), -1);
    EXPECT_EQ(zvis_start_dfu(id.c_str(), nullptr, 4), -1);
    EXPECT_EQ(zvis_start_dfu(bad_utf8, data, 4), -2);
    EXPECT_EQ(zvis_abort_dfu(nullptr), -1);
    EXPECT_EQ(zvis_abort_dfu(bad_utf8), -2);
    EXPECT_EQ(zvis_start_mock_dfu(nullptr), -1);
    EXPECT_EQ(zvis_start_mock_dfu(bad_utf8), -2);

    // A started worker would have reported and registered by now.
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(device.events().empty());
    // No waiter is registered under either id, and no thread-start line was logged.
    EXPECT_EQ(dfu::lookup_waiter(id), nullptr);
    EXPECT_EQ(dfu::lookup_waiter(bad_utf8), nullptr);
    EXPECT_FALSE(capture_.contains("thread started"));
}

}  // namespace
}  // namespace zvis::test
