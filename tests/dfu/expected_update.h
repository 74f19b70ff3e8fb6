// What a correct update looks like from the host's side: the progress
// reports and the requests, and the fixture that captures the log and
// checks that every update ends exactly once.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "log.h"
#include "scripted_device.h"

namespace zvis::test {

using namespace std::chrono_literals;
using proto::InsoleReq;
using proto::OtaResp;

inline constexpr size_t kChunk = 512;

// The observable part of a progress report.
struct Ev {
    int32_t type = 0;
    double percentage = 0.0;
    std::string message;
    bool operator==(const Ev&) const = default;
};
inline void PrintTo(const Ev& e, std::ostream* os) {
    *os << "{" << e.type << ", " << e.percentage << ", \"" << e.message << "\"}";
}

inline std::vector<Ev> summary(const std::vector<ReportedEvent>& events) {
    std::vector<Ev> out;
    for (const auto& e : events) out.push_back({e.event_type, e.percentage, e.message});
    return out;
}

inline uint32_t zlib_crc(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

inline const std::vector<Ev> kHead = {
    {0, 0, "Loading firmware..."}, {1, 0, "Calculating CRC32 checksum..."}, {2, 0, "Initiating OTA handshake..."}};
inline const Ev kUploadComplete{4, 100, "Firmware upload complete. Verifying..."};
inline const Ev kVerifyingOnDevice{4, 100, "Verifying image on device..."};
inline const Ev kRebooting{5, 100, "Verification success. Rebooting device..."};
inline const Ev kCompleted{6, 100, "Upgrade completed successfully!"};

inline Ev uploading(uint32_t offset, size_t len) {
    const size_t end = std::min(offset + kChunk, len);
    return {3, static_cast<double>(end) / static_cast<double>(len) * 100.0,
            "Uploading offset: " + std::to_string(offset)};
}

inline std::vector<Ev> concat(std::vector<Ev> a, const std::vector<Ev>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The requests the worker must write (msg_id is set by the caller).
inline InsoleReq start_request(const std::vector<uint8_t>& image) {
    InsoleReq req;
    req.ota_cmd = proto::OtaCmd{};
    req.ota_cmd->cmd = proto::OTA_CMD_START;
    req.ota_cmd->fw_size = static_cast<uint32_t>(image.size());
    req.ota_cmd->fw_crc32 = zlib_crc(image);
    return req;
}

inline InsoleReq chunk_request(const std::vector<uint8_t>& image, uint32_t offset, uint32_t index) {
    const size_t end = std::min(offset + kChunk, image.size());
    InsoleReq req;
    req.ota_data = proto::OtaData{};
    req.ota_data->offset = offset;
    req.ota_data->data.assign(image.begin() + offset, image.begin() + static_cast<ptrdiff_t>(end));
    req.ota_data->is_last = offset + kChunk >= image.size();
    req.ota_data->chunk_index = index;
    req.ota_data->crc32 = zlib_crc(req.ota_data->data);
    return req;
}

inline InsoleReq command_request(int32_t cmd) {
    InsoleReq req;
    req.ota_cmd = proto::OtaCmd{};
    req.ota_cmd->cmd = cmd;
    return req;
}

// Compares what was written with what was expected, request by request;
// message ids must run on by one from the first.
inline void expect_requests(const std::vector<WrittenRequest>& written, std::vector<InsoleReq> expected) {
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < written.size(); ++i) {
        const auto& h = written[i].header;
        EXPECT_EQ(h.version, 2);
        EXPECT_EQ(h.frame_type, 0x21);
        EXPECT_EQ(h.src_id, 1);
        EXPECT_EQ(h.dst_id, 2);
        EXPECT_EQ(h.reserved, 0);
        expected[i].msg_id = written[0].req.msg_id + static_cast<uint32_t>(i);
        EXPECT_TRUE(written[i].req == expected[i]) << "request " << i;
    }
}

class DfuUpdate : public ::testing::Test {
protected:
    void SetUp() override { log::initialize(3); }

    // Waits for the update's end; the device checks on destruction that it
    // ended exactly once.
    static void finish(ScriptedDevice& device, std::chrono::milliseconds timeout) {
        ASSERT_TRUE(device.wait_finished(timeout)) << "update did not end";
        EXPECT_EQ(device.terminal_count(), 1u);
    }

    bool logged(const std::string& text) const { return capture_.contains("[Core][INFO][dfu] " + text + "\n"); }

    StdoutCapture capture_;
};

}  // namespace zvis::test
