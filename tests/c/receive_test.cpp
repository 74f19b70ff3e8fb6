// The C receive path: registry, dispatch order, logging and sequence check,
// driven through zvis_did_receive_data with frames from the kit's encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "c/receive.h"
#include "common/stdout_capture.h"
#include "dfu/ota_waiter.h"
#include "log.h"
#include "receive_support.h"
#include "zvis.h"

namespace {

using namespace zvis;
using namespace receive_support;
using namespace std::chrono_literals;

// What the callbacks saw, in call order.
struct Seen {
    // Entries of one list across all kinds and devices, so a test can compare the whole call
    // sequence at once.
    std::vector<std::string> order;  // "<kind>:<device_id>"
    std::vector<zvis_pressure_data> pressure;
    std::vector<zvis_shear_data> shear;
    std::vector<zvis_imu_data> imu;
    std::vector<zvis_battery_data> battery;
    std::vector<zvis_device_event> events;
    // Strings in the order serial_number, model_name, fw_version, hw_version, git_commit, mac.
    // info_devices holds the matching device_id at the same index.
    std::vector<std::vector<std::string>> infos;  // six strings each
    std::vector<uint8_t> info_devices;
};

Seen& seen() {
    static Seen s;
    return s;
}

void note(const char* kind, const char* id) { seen().order.push_back(std::string(kind) + ":" + id); }

// The comma operator runs note first and then copies the record.
void on_pressure(const char* id, const zvis_pressure_data* d) { note("pressure", id), seen().pressure.push_back(*d); }
// A second pressure recorder under a different kind name, used to see which setter won.
void on_pressure_b(const char* id, const zvis_pressure_data*) { note("pressure-b", id); }
void on_shear(const char* id, const zvis_shear_data* d) { note("shear", id), seen().shear.push_back(*d); }
void on_imu(const char* id, const zvis_imu_data* d) { note("imu", id), seen().imu.push_back(*d); }
void on_battery(const char* id, const zvis_battery_data* d) { note("battery", id), seen().battery.push_back(*d); }
void on_event(const char* id, const zvis_device_event* e) { note("event", id), seen().events.push_back(*e); }
void on_info(const char* id, const zvis_device_info* i) {
    note("info", id);
    seen().infos.push_back({i->serial_number, i->model_name, i->fw_version, i->hw_version, i->git_commit, i->mac});
    seen().info_devices.push_back(i->device_id);
}

void clear_slots() {
    zvis_set_pressure_callback(nullptr);
    zvis_set_shear_callback(nullptr);
    zvis_set_imu_callback(nullptr);
    zvis_set_battery_callback(nullptr);
    zvis_set_device_info_callback(nullptr);
    zvis_set_device_event_callback(nullptr);
}

class Receive : public ::testing::Test {
protected:
    void SetUp() override {
        // Level 5 (Trace) lets Debug lines such as dropped bytes through, so they can be checked
        // byte for byte.
        zvis::log::initialize(5);
        clear_slots();
        // Only the recorded calls are reset here; each test feeds device identifiers of its own.
        seen() = {};
    }
    void TearDown() override { clear_slots(); }

    static void set_all() {
        zvis_set_pressure_callback(on_pressure);
        zvis_set_shear_callback(on_shear);
        zvis_set_imu_callback(on_imu);
        zvis_set_battery_callback(on_battery);
        zvis_set_device_info_callback(on_info);
        zvis_set_device_event_callback(on_event);
    }
    static void feed(const char* id, const std::vector<uint8_t>& bytes) {
        zvis_did_receive_data(id, bytes.data(), bytes.size());
    }
    // Log lines written while feeding, minus the parser's own lines.
    static std::string feed_logged(const char* id, const std::vector<uint8_t>& bytes) {
        zvis::test::StdoutCapture out;
        feed(id, bytes);
        return out.take();
    }
};

// Every part at once: a device-3 sample with pressure, shear, IMU and battery, plus device info,
// an event and a second, top-level battery record.
proto::InsoleResp full_resp() {
    proto::InsoleResp resp = sensor_resp(1, 3);
    auto& s = *resp.sensor_data;
    s.pressure_data.emplace().pressure = {1, 2, 3};
    s.shear_data.emplace().shear_force_x = {4};
    s.imu_data.emplace().acc_x = 5;
    s.battery_data.emplace().battery_pct = 80;
    auto& info = resp.device_info.emplace();
    info.device_id = 3;
    info.serial_number = "SN";
    info.fw_version = "fw";
    resp.device_event = proto::DeviceEvent{42, proto::EVENT_WEAR_ON};
    resp.battery_data.emplace().battery_pct = 60;
    return resp;
}

TEST_F(Receive, DispatchesInFixedOrder) {
    set_all();
    feed("dev-A", frame_of(full_resp()));
    // Info and event come first, then the sample's pressure, shear, IMU and battery, then the
    // top-level battery. This is not the order in which full_resp sets the fields.
    const std::vector<std::string> want = {"info:dev-A", "event:dev-A",   "pressure:dev-A", "shear:dev-A",
                                           "imu:dev-A",  "battery:dev-A", "battery:dev-A"};
    EXPECT_EQ(seen().order, want);
    ASSERT_EQ(seen().battery.size(), 2u);
    EXPECT_EQ(seen().battery[0].device_id, 3);  // from the sample
    EXPECT_EQ(seen().battery[0].battery_pct, 80);
    EXPECT_EQ(seen().battery[1].device_id, 2);  // top level: always 2
    EXPECT_EQ(seen().battery[1].battery_pct, 60);
    ASSERT_EQ(seen().infos.size(), 1u);
    // Strings the info never set arrive as empty strings.
    EXPECT_EQ(seen().infos[0], (std::vector<std::string>{"SN", "", "fw", "", "", ""}));
    EXPECT_EQ(seen().info_devices[0], 3);
    ASSERT_EQ(seen().events.size(), 1u);
    EXPECT_EQ(seen().events[0].timestamp_ms, 42u);
    EXPECT_EQ(seen().events[0].type, proto::EVENT_WEAR_ON);
    ASSERT_EQ(seen().pressure.size(), 1u);
    EXPECT_EQ(seen().pressure[0].pressure_count, 3);
    EXPECT_EQ(seen().shear[0].shear_force_x[0], 4);
    EXPECT_EQ(seen().imu[0].acc_x, 5);
    EXPECT_EQ(seen().imu[0].device_id, 3);
}

TEST_F(Receive, TopLevelBatteryAloneHasDeviceTwo) {
    set_all();
    proto::InsoleResp resp;
    // Percent, millivolts and status are set positionally. The C record shows the charging status
    // as 1, and device 2 even though the identifier names the right foot.
    resp.battery_data = proto::BatteryData{55, 3900, proto::BATTERY_STATUS_CHARGING};
    feed("right-foot", frame_of(resp));
    ASSERT_EQ(seen().battery.size(), 1u);
    EXPECT_EQ(seen().battery[0].device_id, 2);
    EXPECT_EQ(seen().battery[0].battery_pct, 55);
    EXPECT_EQ(seen().battery[0].voltage_mv, 3900);
    EXPECT_EQ(seen().battery[0].status, 1);
    EXPECT_EQ(seen().order, (std::vector<std::string>{"battery:right-foot"}));
}

TEST_F(Receive, DeviceInfoWithNulByteIsNotDelivered) {
    set_all();
    proto::InsoleResp resp = pressure_resp(1);
    // An embedded NUL cannot travel as a C string, so the whole info record is withheld while the
    // sample's pressure still arrives.
    resp.device_info.emplace().model_name = std::string("x\0y", 3);
    feed("nul", frame_of(resp));
    EXPECT_EQ(seen().order, (std::vector<std::string>{"pressure:nul"}));
}

TEST_F(Receive, CallbacksComeOnlyWithTheCallThatCompletesAFrame) {
    zvis_set_pressure_callback(on_pressure);
    const auto frame = frame_of(pressure_resp(1));
    // The first three pieces end after bytes 1, 7 and size - 1. None of them completes the frame,
    // so no callback may fire until the final byte arrives.
    const size_t cuts[] = {1, 7, frame.size() - 1};
    size_t from = 0;
    for (size_t cut : cuts) {
        zvis_did_receive_data("split", frame.data() + from, cut - from);
        EXPECT_TRUE(seen().pressure.empty()) << "after byte " << cut;
        from = cut;
    }
    zvis_did_receive_data("split", frame.data() + from, frame.size() - from);
    ASSERT_EQ(seen().pressure.size(), 1u);

    // Two frames and half of a third in one chunk: two now, the third later.
    std::vector<uint8_t> chunk = frame_of(pressure_resp(2));
    append(chunk, frame_of(pressure_resp(3)));
    const auto third = frame_of(pressure_resp(4));
    // The first 20 bytes of the fourth frame stay buffered until the rest arrives in the next
    // call.
    chunk.insert(chunk.end(), third.begin(), third.begin() + 20);
    feed("split", chunk);
    ASSERT_EQ(seen().pressure.size(), 3u);
    feed("split", std::vector<uint8_t>(third.begin() + 20, third.end()));
    ASSERT_EQ(seen().pressure.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(seen().pressure[i].seq_num, i + 1);
}

TEST_F(Receive, ChecksumFailedFrameIsStillDelivered) {
    zvis_set_pressure_callback(on_pressure);
    auto bad = frame_of(pressure_resp(7));
    // Flipping every bit of the last byte breaks the checksum, yet the frame is still decoded and
    // delivered, with a warning logged.
    bad.back() ^= 0xFF;
    const std::string log = feed_logged("crc", bad);
    ASSERT_EQ(seen().pressure.size(), 1u);
    EXPECT_EQ(seen().pressure[0].seq_num, 7u);
    EXPECT_NE(log.find("[Core][WARN][protocol::parser] CRC mismatch"), std::string::npos) << log;
}

TEST_F(Receive, UndecodablePayloadIsLoggedAndSkipped) {
    zvis_set_pressure_callback(on_pressure);
    // Field number 0 cannot be decoded.
    std::vector<uint8_t> chunk = framed({0x00, 0x01});
    append(chunk, frame_of(pressure_resp(8)));
    const std::string log = feed_logged("undecodable", chunk);
    const std::string prefix = "[Core][ERROR][c] Failed to decode InsoleResp: failed to decode Protobuf message: ";
    // The log must be exactly one error line that starts with this prefix. The decoder's own
    // message after the prefix is not pinned down.
    EXPECT_EQ(log.rfind(prefix, 0), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    ASSERT_EQ(seen().pressure.size(), 1u);
    EXPECT_EQ(seen().pressure[0].seq_num, 8u);
}

TEST_F(Receive, DroppedBytesAreLoggedExactlyAndLongChunksLoseNothing) {
    zvis_set_pressure_callback(on_pressure);
    // Bytes before a frame are dropped one at a time, each with its own Debug line, and the frame
    // after them still decodes.
    std::vector<uint8_t> chunk = {0x0A, 0xFF, 0x00};
    append(chunk, frame_of(pressure_resp(1)));
    EXPECT_EQ(feed_logged("garbage", chunk),
              "[Core][DEBUG][c] Insole stream parser dropped byte: 0x0A\n"
              "[Core][DEBUG][c] Insole stream parser dropped byte: 0xFF\n"
              "[Core][DEBUG][c] Insole stream parser dropped byte: 0x00\n");
    EXPECT_EQ(seen().pressure.size(), 1u);

    // A magic prefix stays buffered; a chunk of frames far longer than the
    // parser's buffer then costs only those 3 bytes, never an overflow.
    feed("garbage", {0x5A, 0x56, 0x52});
    std::vector<uint8_t> long_chunk;
    uint32_t seq = 2;
    // Appends frames with rising seq until the chunk is longer than 3 * 16397 bytes. seq ends one
    // past the last frame appended.
    for (; long_chunk.size() <= 3 * 16397; ++seq) append(long_chunk, frame_of(pressure_resp(seq)));
    // Only the three buffered bytes are dropped; every frame in the long chunk still arrives.
    EXPECT_EQ(feed_logged("garbage", long_chunk),
              "[Core][DEBUG][c] Insole stream parser dropped byte: 0x5A\n"
              "[Core][DEBUG][c] Insole stream parser dropped byte: 0x56\n"
              "[Core][DEBUG][c] Insole stream parser dropped byte: 0x52\n");
    // The one earlier record plus frames 2 to seq - 1 make seq - 1 records in all.
    ASSERT_EQ(seen().pressure.size(), seq - 1);
    EXPECT_EQ(seen().pressure.back().seq_num, seq - 1);
}

struct SeqCase {
    uint32_t first, second;
    const char* want;  // "" when continuous
};

TEST_F(Receive, SequenceWarnings) {
    // The loss is second - first - 1 in 32-bit unsigned arithmetic. 10 -> 13 loses 2; 4294967295
    // -> 0 wraps to 0 and counts as continuous; 5 -> 5 gives 4294967295; 9 -> 2 gives 4294967288.
    const SeqCase cases[] = {
        {10, 11, ""},
        {10, 13,
         "[Core][WARN][c] \xE2\x9A\xA0\xEF\xB8\x8F  Insole SeqNum not continuous for seq-1: 10 -> 13 (lost 2)\n"},
        {4294967295u, 0, ""},
        {5, 5,
         "[Core][WARN][c] \xE2\x9A\xA0\xEF\xB8\x8F  Insole SeqNum not continuous for seq-3: 5 -> 5 (lost "
         "4294967295)\n"},
        {9, 2,
         "[Core][WARN][c] \xE2\x9A\xA0\xEF\xB8\x8F  Insole SeqNum not continuous for seq-4: 9 -> 2 (lost "
         "4294967288)\n"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A fresh identifier per case, so each first frame starts its own sequence without a
        // warning.
        const std::string id = "seq-" + std::to_string(i++);
        SCOPED_TRACE(id);
        EXPECT_EQ(feed_logged(id.c_str(), frame_of(sensor_resp(c.first))), "");  // first sample: no warning
        EXPECT_EQ(feed_logged(id.c_str(), frame_of(sensor_resp(c.second))), c.want);
    }
}

TEST_F(Receive, SequenceIsTrackedWithoutCallbacks) {
    feed("quiet", frame_of(pressure_resp(1)));
    // Sequence tracking and its warning run even with no callbacks set. 1 -> 3 loses 1.
    EXPECT_NE(feed_logged("quiet", frame_of(pressure_resp(3))).find("quiet: 1 -> 3 (lost 1)"), std::string::npos);
    EXPECT_TRUE(seen().order.empty());
}

TEST_F(Receive, DisconnectDropsHalfFrameButKeepsSequence) {
    zvis_set_pressure_callback(on_pressure);
    feed("dc", frame_of(pressure_resp(1)));
    const auto frame = frame_of(pressure_resp(2));
    const size_t half = frame.size() / 2;
    zvis_did_receive_data("dc", frame.data(), half);
    EXPECT_TRUE(c::device_registered("dc"));
    // Half a frame is buffered under dc, and disconnecting removes the device together with that
    // buffer.
    zvis_on_device_disconnected("dc");
    EXPECT_FALSE(c::device_registered("dc"));
    // The rest of the frame alone is garbage now.
    zvis_did_receive_data("dc", frame.data() + half, frame.size() - half);
    EXPECT_EQ(seen().pressure.size(), 1u);
    const std::string log = feed_logged("dc", frame_of(pressure_resp(5)));
    // The sequence state outlives the disconnect: frame 5 is compared with 1, the last one
    // delivered, giving "1 -> 5 (lost 3)".
    EXPECT_NE(log.find("Insole SeqNum not continuous for dc: 1 -> 5 (lost 3)\n"), std::string::npos) << log;
    ASSERT_EQ(seen().pressure.size(), 2u);
    EXPECT_EQ(seen().pressure[1].seq_num, 5u);
}

TEST_F(Receive, InvalidArgumentsCreateNothing) {
    zvis_set_pressure_callback(on_pressure);
    const auto frame = frame_of(pressure_resp(1));
    // A null identifier, null data with a nonzero length, and an identifier that is not valid
    // UTF-8 (0xC0 0x80 is an overlong encoding) are each ignored, and none of them registers a
    // device.
    zvis_did_receive_data(nullptr, frame.data(), frame.size());
    zvis_did_receive_data("null-data", nullptr, 5);
    EXPECT_FALSE(c::device_registered("null-data"));
    const char bad_utf8[] = {'a', static_cast<char>(0xC0), static_cast<char>(0x80), 0};
    zvis_did_receive_data(bad_utf8, frame.data(), frame.size());
    EXPECT_FALSE(c::device_registered(std::string_view(bad_utf8)));
    EXPECT_TRUE(seen().order.empty());
    // Disconnecting a null or invalid identifier must also have no effect.
    zvis_on_device_disconnected(nullptr);
    zvis_on_device_disconnected(bad_utf8);

    // An empty chunk registers the device and delivers nothing.
    zvis_did_receive_data("empty", nullptr, 0);
    EXPECT_TRUE(c::device_registered("empty"));
    EXPECT_TRUE(seen().order.empty());
}

TEST_F(Receive, ReadyAndMtuChangeNothing) {
    zvis_set_pressure_callback(on_pressure);
    const auto frame = frame_of(pressure_resp(1));
    zvis_did_receive_data("ready", frame.data(), 10);
    // Ready and MTU calls between the two halves of a frame, null identifiers included, must leave
    // the buffered half intact.
    zvis_on_device_ready("ready");
    zvis_on_device_ready(nullptr);
    zvis_set_ble_mtu("ready", 23);
    zvis_set_ble_mtu(nullptr, 0);
    zvis_did_receive_data("ready", frame.data() + 10, frame.size() - 10);
    EXPECT_EQ(seen().pressure.size(), 1u);
}

TEST_F(Receive, ClearedSlotStopsDeliveryAndLastSetterWins) {
    set_all();
    // Setting the pressure slot again replaces on_pressure, and clearing the IMU slot removes imu
    // from the call order. The other slots keep their callbacks.
    zvis_set_pressure_callback(on_pressure_b);
    zvis_set_imu_callback(nullptr);
    feed("slots", frame_of(full_resp()));
    EXPECT_EQ(seen().order, (std::vector<std::string>{"info:slots", "event:slots", "pressure-b:slots", "shear:slots",
                                                      "battery:slots", "battery:slots"}));
    EXPECT_TRUE(seen().pressure.empty());
}

TEST_F(Receive, OtaResponseGoesToTheWaiterOnly) {
    set_all();
    proto::InsoleResp resp;
    resp.ota_resp = proto::OtaResp{proto::OTA_DOWNLOADING, 512, 0};
    // Nobody waits: no callback and no log line.
    EXPECT_EQ(feed_logged("ota", frame_of(resp)), "");
    EXPECT_TRUE(seen().order.empty());

    auto waiter = std::make_shared<dfu::OtaWaiter>();
    // Once a waiter is registered for "ota", responses go to it alone. A second response before
    // take replaces the first, so only offset 1024 comes back.
    dfu::register_waiter("ota", waiter);
    feed("ota", frame_of(resp));
    resp.ota_resp->offset = 1024;
    feed("ota", frame_of(resp));  // replaces the one not yet taken
    // take(0ms) returns at once. The second take finds nothing, since taking a response removes
    // it.
    const auto got = waiter->take(0ms);
    dfu::unregister_waiter("ota", waiter);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->state, proto::OTA_DOWNLOADING);
    EXPECT_EQ(got->offset, 1024u);
    EXPECT_FALSE(waiter->take(0ms).has_value());
    EXPECT_TRUE(seen().order.empty());
}

// A callback feeding another device on the same thread gets that device's
// callbacks nested inside its own, and the outer chunk carries on afterwards.
void feed_inner_from_callback(const char* id, const zvis_pressure_data* d) {
    note("pressure", id);
    seen().pressure.push_back(*d);
    // Only the outer device feeds "inner", so the nested call does not recurse further. Inner's
    // sequence number is 100 plus the outer one.
    if (std::string(id) == "outer") {
        const auto inner = frame_of(pressure_resp(100 + d->seq_num));
        zvis_did_receive_data("inner", inner.data(), inner.size());
    }
}

TEST_F(Receive, CallbackMayFeedAnotherDevice) {
    zvis_set_pressure_callback(feed_inner_from_callback);
    std::vector<uint8_t> chunk = frame_of(pressure_resp(1));
    append(chunk, frame_of(pressure_resp(2)));
    feed("outer", chunk);
    // Each inner delivery comes right after the outer delivery that caused it, before the outer
    // chunk's second frame is handled.
    EXPECT_EQ(seen().order,
              (std::vector<std::string>{"pressure:outer", "pressure:inner", "pressure:outer", "pressure:inner"}));
    ASSERT_EQ(seen().pressure.size(), 4u);
    EXPECT_EQ(seen().pressure[1].seq_num, 101u);
    EXPECT_EQ(seen().pressure[2].seq_num, 2u);
    EXPECT_EQ(seen().pressure[3].seq_num, 102u);
}

}  // namespace
