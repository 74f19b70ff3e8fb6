// The C receive path as a host drives it: notifications of many devices
// interleaved, frames split across calls, disconnects in between.
//
// Input: records, each an op byte then its data.
//   op & 0x0F: the device (an index into kIds; some ids are not UTF-8);
//   op >> 4:   0-7  a raw chunk: a length byte L, then L bytes;
//              8-11 a frame: a length byte L, then L payload bytes, framed
//                   with a valid checksum and fed in up to 4 pieces cut at
//                   the positions of the next byte's bit pairs;
//              12   a disconnect of the device;
//              13-15 a long chunk: the next 3 bytes (n lo, n hi, k) and k
//                   bytes repeated to n bytes (n at most 40000).
//
// Checked: every callback runs during the call that fed its device and names
// that device; per device, the records delivered are exactly those of the
// frames a separate parser cuts from that device's bytes, in order; ids
// that are not UTF-8 deliver nothing.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/stream_parser.h"
#include "protocol/utf8.h"
#include "zvis.h"

namespace {

using namespace zvis::proto;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_receive: %s\n", what.c_str());
    std::abort();
}

const std::array<std::string, 16> kIds = {
    "left",
    "right",
    "L",
    "",
    "left ",
    "dev-\xC3\xBC",         // UTF-8
    std::string(100, 'x'),  // longer than the stack copy
    std::string(63, 'y'),   // just fits it
    std::string(64, 'z'),   // just does not
    "AA:BB:CC:DD:EE:FF",
    "seq-1",
    "\xE2\x9A\xA0",
    "bad-\xFF",          // not UTF-8: ignored
    "bad-\xC3",          // truncated sequence: ignored
    "bad-\xED\xA0\x80",  // a surrogate: ignored
    "7",
};

// One delivered record, reduced to what identifies it.
struct Record {
    char kind;  // p s i b e d
    uint32_t seq;
    bool operator==(const Record&) const = default;
};

struct Seen {
    const std::string* feeding = nullptr;  // the id of the call in progress
    std::vector<Record> records;
};
Seen seen;

void on_record(const char* id, char kind, uint32_t seq) {
    if (seen.feeding == nullptr) fail("a callback outside any call");
    if (id == nullptr || *seen.feeding != id) fail("a callback names another device");
    seen.records.push_back({kind, seq});
}
void on_pressure(const char* id, const zvis_pressure_data* d) { on_record(id, 'p', d->seq_num); }
void on_shear(const char* id, const zvis_shear_data* d) { on_record(id, 's', d->seq_num); }
void on_imu(const char* id, const zvis_imu_data* d) { on_record(id, 'i', d->timestamp_ms); }
void on_battery(const char* id, const zvis_battery_data* d) { on_record(id, 'b', d->battery_pct); }
void on_event(const char* id, const zvis_device_event* e) { on_record(id, 'e', e->timestamp_ms); }
void on_info(const char* id, const zvis_device_info* i) { on_record(id, 'd', i->product_id); }

// The records the C path must deliver for one decoded message, in its
// fixed order. Device information is left out: a record with a NUL inside
// a string is not built, which is the record builder's business.
void expect(const InsoleResp& m, std::vector<Record>& out) {
    if (m.device_event) out.push_back({'e', m.device_event->timestamp_ms});
    if (m.sensor_data) {
        const SensorData& s = *m.sensor_data;
        if (s.pressure_data) out.push_back({'p', s.seq_num});
        if (s.shear_data) out.push_back({'s', s.seq_num});
        if (s.imu_data) out.push_back({'i', s.timestamp_ms});
        if (s.battery_data) out.push_back({'b', s.battery_data->battery_pct});
    }
    if (m.battery_data) out.push_back({'b', m.battery_data->battery_pct});
}

// A reference parser per device, fed the same bytes.
std::map<std::string, StreamParser> reference;

void feed(size_t device, std::span<const uint8_t> chunk) {
    const std::string& id = kIds[device];
    seen.feeding = &id;
    seen.records.clear();
    zvis_did_receive_data(id.c_str(), chunk.data(), chunk.size());
    seen.feeding = nullptr;

    std::vector<Record> want;
    if (valid_utf8(id)) {
        for (const auto& event : reference[id].push(chunk)) {
            const std::vector<uint8_t>* payload = nullptr;
            if (const auto* f = std::get_if<FrameEvent>(&event)) payload = &f->payload;
            if (const auto* c = std::get_if<CrcMismatchEvent>(&event)) payload = &c->payload;
            InsoleResp m;
            if (payload != nullptr && decode(*payload, m)) expect(m, want);
        }
    }
    std::vector<Record> got = seen.records;
    std::erase_if(got, [](const Record& r) { return r.kind == 'd'; });
    if (got != want) {
        fail("device #" + std::to_string(device) + ": " + std::to_string(got.size()) + " records delivered, " +
             std::to_string(want.size()) + " expected");
    }
}

void install_callbacks() {
    zvis_set_pressure_callback(on_pressure);
    zvis_set_shear_callback(on_shear);
    zvis_set_imu_callback(on_imu);
    zvis_set_battery_callback(on_battery);
    zvis_set_device_event_callback(on_event);
    zvis_set_device_info_callback(on_info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (install_callbacks(), true);
    (void)installed;
    // Each input starts from devices that were never seen.
    for (const auto& id : kIds) zvis_on_device_disconnected(id.c_str());
    reference.clear();

    std::vector<uint8_t> bytes;
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        const size_t device = op & 0x0F;
        const unsigned kind = op >> 4;
        if (kind == 12) {
            zvis_on_device_disconnected(kIds[device].c_str());
            reference.erase(kIds[device]);
            continue;
        }
        if (kind >= 13) {
            if (at + 3 > size) break;
            const size_t n = std::min<size_t>(static_cast<size_t>(data[at] | (data[at + 1] << 8)), 40000);
            const size_t k = std::min<size_t>(data[at + 2], size - at - 3);
            const uint8_t* pattern = data + at + 3;
            at += 3 + k;
            bytes.clear();
            for (size_t i = 0; k > 0 && i < n; ++i) bytes.push_back(pattern[i % k]);
            feed(device, bytes);
            continue;
        }
        if (at >= size) break;
        const size_t asked = data[at++];
        const size_t len = std::min(asked, size - at);
        const std::span<const uint8_t> body(data + at, len);
        at += len;
        if (kind < 8) {
            feed(device, body);
            continue;
        }
        FrameHeader header;
        header.version = (kind & 1) ? 1 : 2;
        bytes.clear();
        if (!encode_frame(body, header, bytes)) fail("a short payload did not frame");
        const uint8_t cuts = at < size ? data[at++] : 0;
        size_t from = 0;
        for (int piece = 0; piece < 3; ++piece) {
            const size_t to = std::min(bytes.size(), from + ((cuts >> (2 * piece)) & 3) * (bytes.size() / 4 + 1));
            feed(device, std::span<const uint8_t>(bytes).subspan(from, to - from));
            from = to;
        }
        feed(device, std::span<const uint8_t>(bytes).subspan(from));
    }
    return 0;
}
