// Helpers shared by the receive-side tests: frames built with the kit's own
// encoder, and a capture of standard output (where the log goes).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"

namespace receive_support {

inline std::vector<uint8_t> frame_payload(const std::vector<uint8_t>& payload) {
    zvis::proto::FrameHeader header;
    header.src_id = 1;
    header.dst_id = 2;
    header.reserved = 0;
    std::vector<uint8_t> out;
    if (zvis::proto::encode_frame(payload, header, out)) std::abort();
    return out;
}

inline std::vector<uint8_t> frame_of(const zvis::proto::InsoleResp& resp) {
    return frame_payload(zvis::proto::encode(resp));
}

// A response holding one sensor sample with the given parts.
inline zvis::proto::InsoleResp sensor_resp(uint32_t seq, int32_t device = 2) {
    zvis::proto::InsoleResp resp;
    auto& s = resp.sensor_data.emplace();
    s.device_id = device;
    s.seq_num = seq;
    s.timestamp_ms = seq * 20;
    return resp;
}

inline zvis::proto::InsoleResp pressure_resp(uint32_t seq, int32_t device = 2) {
    auto resp = sensor_resp(seq, device);
    resp.sensor_data->pressure_data.emplace().pressure.assign(48, static_cast<int32_t>(seq));
    return resp;
}

inline void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// Redirects file descriptor 1 into a temporary file until text() is called.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    ~CapturedStdout() {
        restore();
        if (file_) std::fclose(file_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Everything written since construction; ends the capture.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace receive_support
