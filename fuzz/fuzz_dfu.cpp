// A firmware update against a device that answers at random: whatever it
// asks for, in whatever state, the worker must send only true pieces of
// the image and end with exactly one terminal event.
//
// Input: two bytes for the image size (little-endian, below 3000: up to six
// chunks), a byte that seeds the image content, then one answer per request
// the worker writes:
//   a & 0x07        the state answered (0-5 named, 6 and 7 unknown);
//   a & 0x08        with a non-zero result (the next byte, as signed);
//   (a >> 4) & 0x07 the offset asked for: 0 the next chunk, 1 the same
//                   again, 2 zero, 3 the image size, 4 past the end,
//                   5 the next 4 bytes, 6 the middle, 7 the last chunk;
//   a & 0x80        the host aborts before the answer arrives.
// A 0xFF answer, or the end of the input, is the device staying silent.
//
// Checked per request: a chunk is the image's bytes at its offset with the
// right length, checksum, last flag and running index; the start command
// announces the image's size and checksum. At the end: exactly one terminal
// event (6, 7 or 8), and it is the last one; every event type and
// percentage is in range; the worker's waiter is gone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "dfu/crc32.h"
#include "dfu/engine.h"
#include "dfu/ota_waiter.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "result.h"

namespace {

using namespace zvis;
using namespace std::chrono_literals;

const std::string kDevice = "fuzz-dfu";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_dfu: %s\n", what.c_str());
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

class RandomDevice {
public:
    RandomDevice(const uint8_t* data, size_t size, std::vector<uint8_t> image)
        : data_(data), size_(size), image_(std::move(image)) {}

    Result<void> written(std::span<const uint8_t> frame) {
        auto decoded = proto::decode_frame(frame);
        check(decoded && !decoded->crc_error, "the worker wrote a broken frame");
        proto::InsoleReq req;
        check(proto::decode(decoded->payload, req).ok(), "the worker wrote an undecodable request");

        uint32_t asked_after = 0;  // the offset the next chunk would start at
        if (req.ota_data) {
            const proto::OtaData& d = *req.ota_data;
            check(d.offset < image_.size(), "a chunk past the image");
            const size_t end = std::min(image_.size(), size_t{d.offset} + dfu::kChunkSize);
            const std::span<const uint8_t> want = std::span<const uint8_t>(image_).subspan(d.offset, end - d.offset);
            check(std::equal(want.begin(), want.end(), d.data.begin(), d.data.end()),
                  "chunk bytes differ from the image");
            check(d.crc32 == dfu::crc32(want), "chunk checksum wrong");
            check(d.is_last == (end == image_.size()), "last-chunk flag wrong");
            check(d.chunk_index == ++chunks_, "chunk index not running");
            last_offset_ = d.offset;
            asked_after = static_cast<uint32_t>(end);
        } else {
            check(req.ota_cmd.has_value(), "a request that is neither a chunk nor a command");
            if (req.ota_cmd->cmd == proto::OTA_CMD_START) {
                check(req.ota_cmd->fw_size == image_.size(), "start announces the wrong size");
                check(req.ota_cmd->fw_crc32 == dfu::crc32(image_), "start announces the wrong checksum");
            }
        }

        if (at_ >= size_ || data_[at_] == 0xFF) return {};  // silent
        const uint8_t a = data_[at_++];
        proto::OtaResp resp;
        resp.state = a & 0x07;
        if ((a & 0x08) != 0 && at_ < size_) resp.result = static_cast<int8_t>(data_[at_++]);
        const auto size = static_cast<uint32_t>(image_.size());
        switch ((a >> 4) & 0x07) {
            case 0: resp.offset = asked_after; break;
            case 1: resp.offset = last_offset_; break;
            case 2: resp.offset = 0; break;
            case 3: resp.offset = size; break;
            case 4: resp.offset = size + 1 + (at_ < size_ ? data_[at_++] : 0); break;
            case 5:
                for (int i = 0; i < 4 && at_ < size_; ++i) resp.offset = resp.offset << 8 | data_[at_++];
                break;
            case 6: resp.offset = size / 2; break;
            default: resp.offset = size == 0 ? 0 : (size - 1) / dfu::kChunkSize * dfu::kChunkSize; break;
        }
        if ((a & 0x80) != 0) dfu::post_abort(kDevice);
        dfu::post_ota_response(kDevice, resp);
        return {};
    }

    void reported(const dfu::Progress& p) {
        check(p.event_type >= 0 && p.event_type <= 8, "event type out of range");
        check(p.percentage >= 0.0 && p.percentage <= 100.0, "percentage out of range");
        check(!p.message.empty(), "event without a message");
        check(terminals_ == 0, "an event after the terminal one");
        if (p.event_type >= dfu::EVENT_COMPLETED) ++terminals_;
    }

    size_t terminals() const { return terminals_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    std::vector<uint8_t> image_;
    uint32_t chunks_ = 0;
    uint32_t last_offset_ = 0;
    size_t terminals_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t image_size = static_cast<size_t>(data[0] | (data[1] << 8)) % 3000;
    std::vector<uint8_t> image(image_size);
    for (size_t i = 0; i < image_size; ++i) image[i] = static_cast<uint8_t>(data[2] + i * 31 + (i >> 8));

    RandomDevice device(data + 3, size - 3, image);
    const dfu::UpdateIo io{[&](const std::string& id, std::span<const uint8_t> frame) -> Result<void> {
                               check(id == kDevice, "a write to another device");
                               return device.written(frame);
                           },
                           [&](const std::string& id, const dfu::Progress& p) {
                               check(id == kDevice, "a report for another device");
                               device.reported(p);
                           }};
    // No pauses, and a silent device is given up on at once.
    dfu::run_update(kDevice, image, io, dfu::UpdateTiming{0ms, 0ms, 0ms, 0ms});

    check(device.terminals() == 1, "not exactly one terminal event");
    check(dfu::lookup_waiter(kDevice) == nullptr, "the worker left its waiter registered");
    return 0;
}
