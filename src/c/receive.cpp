#include "c/receive.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "c/callbacks.h"
#include "c/device_id.h"
#include "c/records.h"
#include "dfu/ota_waiter.h"
#include "log.h"
#include "protocol/stream_parser.h"
#include "zvis.h"

namespace zvis::c {

namespace {

// Lets the tables be searched with the caller's string_view, so a lookup
// does not build a std::string.
struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using IdMap = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;

// The tables are never destroyed: detached workers (mock streams, updates)
// may still feed data while the process runs its exit-time destructors.
struct DeviceRegistry {
    std::mutex mutex;
    IdMap<proto::StreamParser> parsers;
};

DeviceRegistry& devices() {
    static auto& registry = *new DeviceRegistry;
    return registry;
}

struct SequenceRegistry {
    std::mutex mutex;
    IdMap<uint32_t> last;
};

SequenceRegistry& sequences() {
    static auto& registry = *new SequenceRegistry;
    return registry;
}

// Per-thread buffers reused from call to call. A callback may feed another
// device on the same thread while the outer call still iterates them, so a
// nested call works on buffers of its own.
struct Scratch {
    std::vector<proto::ParseEvent> events;
    proto::InsoleResp resp;
    bool busy = false;
};

void decode_and_dispatch(std::string_view device_id, std::span<const uint8_t> payload, proto::InsoleResp& resp) {
    if (auto decoded = proto::decode(payload, resp); !decoded) {
        log::write(log::Level::Error, log::kTargetC, "Failed to decode InsoleResp: ", decoded.error().message);
        return;
    }
    dispatch(device_id, resp);
}

void handle_events(std::string_view device_id, std::vector<proto::ParseEvent>& events, proto::InsoleResp& resp) {
    for (auto& event : events) {
        if (auto* frame = std::get_if<proto::FrameEvent>(&event)) {
            decode_and_dispatch(device_id, frame->payload, resp);
        } else if (auto* bad = std::get_if<proto::CrcMismatchEvent>(&event)) {
            // The parser already warned; the payload is delivered all the same.
            decode_and_dispatch(device_id, bad->payload, resp);
        } else if (auto* dropped = std::get_if<proto::DroppedByteEvent>(&event)) {
            log::write(log::Level::Debug, log::kTargetC, "Insole stream parser dropped byte: 0x",
                       log::Hex2{dropped->byte});
        } else if (auto* overflow = std::get_if<proto::BufferOverflowEvent>(&event)) {
            log::write(log::Level::Warn, log::kTargetC,
                       "Insole stream parser buffer overflow (max_len: ", overflow->max_len,
                       ", buffer_len: ", overflow->buffer_len, ", incoming_len: ", overflow->incoming_len,
                       "). Dropping oldest data.");
        }
    }
}

void receive_with(Scratch& scratch, std::string_view device_id, std::span<const uint8_t> chunk) {
    scratch.events.clear();
    {
        auto& reg = devices();
        std::lock_guard lock(reg.mutex);
        auto it = reg.parsers.find(device_id);
        if (it == reg.parsers.end()) it = reg.parsers.emplace(std::string(device_id), proto::StreamParser{}).first;
        it->second.push(chunk, scratch.events);
    }
    handle_events(device_id, scratch.events, scratch.resp);
    scratch.events.clear();
}

// Reads the slot, then calls with no lock held; builds the record only when
// someone listens.
template <typename Slot, typename Build>
void deliver(Slot& slot, const char* id, Build&& build) {
    if (auto cb = slot.get()) {
        const auto record = build();
        cb(id, &record);
    }
}

}  // namespace

void receive(std::string_view device_id, std::span<const uint8_t> chunk) {
    thread_local Scratch scratch;
    if (scratch.busy) {
        Scratch nested;
        receive_with(nested, device_id, chunk);
        return;
    }
    scratch.busy = true;
    struct Release {
        Scratch& s;
        ~Release() { s.busy = false; }
    } release{scratch};
    receive_with(scratch, device_id, chunk);
}

void dispatch(std::string_view device_id, const proto::InsoleResp& resp) {
    // The callbacks' NUL-terminated device_id: a copy on the stack unless
    // the identifier is unusually long.
    char small[64];
    std::string large;
    const char* id;
    if (device_id.size() < sizeof small) {
        std::memcpy(small, device_id.data(), device_id.size());
        small[device_id.size()] = '\0';
        id = small;
    } else {
        large.assign(device_id);
        id = large.c_str();
    }

    if (resp.device_info) {
        if (auto cb = device_info_slot().get()) {
            // A record that cannot be built (NUL inside a string) is not delivered.
            if (auto info = new_device_info(*resp.device_info)) cb(id, info->get());
        }
    }
    if (resp.device_event) deliver(device_event_slot(), id, [&] { return device_event_record(*resp.device_event); });
    if (resp.ota_resp) dfu::post_ota_response(device_id, *resp.ota_resp);
    if (resp.sensor_data) {
        const auto& sample = *resp.sensor_data;
        check_sequence(device_id, sample.seq_num);
        if (sample.pressure_data)
            deliver(pressure_slot(), id, [&] { return pressure_record(sample, *sample.pressure_data); });
        if (sample.shear_data) deliver(shear_slot(), id, [&] { return shear_record(sample, *sample.shear_data); });
        if (sample.imu_data) deliver(imu_slot(), id, [&] { return imu_record(sample, *sample.imu_data); });
        if (sample.battery_data)
            deliver(battery_slot(), id,
                    [&] { return battery_record(static_cast<uint8_t>(sample.device_id), *sample.battery_data); });
    }
    if (resp.battery_data)
        deliver(battery_slot(), id, [&] { return battery_record(kTopLevelBatteryDevice, *resp.battery_data); });
}

void check_sequence(std::string_view device_id, uint32_t seq_num) {
    auto& reg = sequences();
    std::lock_guard lock(reg.mutex);
    auto it = reg.last.find(device_id);
    if (it == reg.last.end()) {
        reg.last.emplace(std::string(device_id), seq_num);
        return;
    }
    const uint32_t last = it->second;
    if (static_cast<uint32_t>(seq_num - last) != 1) {
        const uint32_t lost = seq_num - last - 1;
        log::write(log::Level::Warn, log::kTargetC, "\xE2\x9A\xA0\xEF\xB8\x8F  Insole SeqNum not continuous for ",
                   device_id, ": ", last, " -> ", seq_num, " (lost ", lost, ")");
    }
    it->second = seq_num;
}

void forget_device(std::string_view device_id) {
    auto& reg = devices();
    std::lock_guard lock(reg.mutex);
    auto it = reg.parsers.find(device_id);
    if (it != reg.parsers.end()) reg.parsers.erase(it);
}

bool device_registered(std::string_view device_id) {
    auto& reg = devices();
    std::lock_guard lock(reg.mutex);
    return reg.parsers.find(device_id) != reg.parsers.end();
}

}  // namespace zvis::c

extern "C" {

ZVIS_API void zvis_did_receive_data(const char* device_id, const uint8_t* data, size_t len) {
    if (data == nullptr && len != 0) return;
    try {
        const auto id = zvis::c::checked_device_id(device_id);
        if (!id) return;
        zvis::c::receive(*id, std::span<const uint8_t>(data, len));
    } catch (...) {
        // Out of memory: the chunk's remaining work is lost, the caller is not told.
    }
}

ZVIS_API void zvis_on_device_disconnected(const char* device_id) {
    try {
        const auto id = zvis::c::checked_device_id(device_id);
        if (!id) return;
        zvis::c::forget_device(*id);
    } catch (...) {}
}

ZVIS_API void zvis_on_device_ready(const char* /*device_id*/) {}

ZVIS_API void zvis_set_ble_mtu(const char* /*device_id*/, uint16_t /*mtu*/) {}

}  // extern "C"
