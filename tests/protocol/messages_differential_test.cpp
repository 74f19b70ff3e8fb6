// Our codec against libprotobuf's generated code for the same
// schema (tests/proto/insole.proto), on seeded random messages: the bytes we
// write must be the bytes libprotobuf writes, and each side must read what
// the other wrote.
//
// Generated values avoid one legitimate difference: libprotobuf writes a
// float -0.0 (it tests the bit pattern), while this kit skips it like 0.0.
// NaN is left out only because NaN != NaN would defeat the comparison.
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "insole.pb.h"

namespace zvis::proto {
namespace {

namespace pb = zvis::testpb;

// ---- generated message -> record ------------------------------------------------

std::vector<int32_t> list(const google::protobuf::RepeatedField<int32_t>& f) { return {f.begin(), f.end()}; }
// The generated code holds bytes fields as std::string; this copies one into the record's byte
// vector.
std::vector<uint8_t> blob(const std::string& s) { return {s.begin(), s.end()}; }

// Records are filled positionally, so argument order must follow the record's field order;
// swapping two fields of the same type would compile and only show up as a mismatch.
ImuOffset from_pb(const pb::ImuOffset& p) {
    return {p.acc_offset_x(),  p.acc_offset_y(),  p.acc_offset_z(),
            p.gyro_offset_x(), p.gyro_offset_y(), p.gyro_offset_z()};
}
ShearOffset from_pb(const pb::ShearOffset& p) { return {p.shear_offset_x(), p.shear_offset_y()}; }
BatteryData from_pb(const pb::BatteryData& p) { return {p.battery_pct(), p.voltage_mv(), p.status()}; }
// Each sub-config is set only when the generated message has it, so an absent submessage and a
// present one with default values stay distinct, matching the records' optionals.
SensorConfig from_pb(const pb::SensorConfig& p) {
    SensorConfig m;
    if (p.has_imu_config()) {
        const auto& c = p.imu_config();
        m.imu_config =
            ImuConfig{c.acc_subscription(), c.gyro_subscription(), c.sample_rate_hz(), c.mode(), std::nullopt};
        if (c.has_imu_offset()) m.imu_config->imu_offset = from_pb(c.imu_offset());
    }
    if (p.has_pressure_config()) {
        const auto& c = p.pressure_config();
        m.pressure_config = PressureConfig{c.subscription(), c.sample_rate_hz(), c.mode()};
    }
    if (p.has_shear_config()) {
        const auto& c = p.shear_config();
        m.shear_config = ShearConfig{c.subscription(), c.sample_rate_hz(), c.mode(), std::nullopt};
        if (c.has_shear_offset()) m.shear_config->shear_offset = from_pb(c.shear_offset());
    }
    return m;
}
FactoryConfig from_pb(const pb::FactoryConfig& p) {
    return {p.serial_number(), p.device_id(), p.model_name(), p.mac_address(), p.factory_key()};
}

// Scalars are always copied; every submessage maps to an optional that is engaged only when has_
// reports it present.
InsoleResp from_pb(const pb::InsoleResp& p) {
    InsoleResp m;
    m.msg_id = p.msg_id();
    m.err_code = p.err_code();
    if (p.has_device_info()) {
        const auto& d = p.device_info();
        m.device_info = DeviceInfo{d.device_id(),  d.serial_number(), d.product_id(), d.model_name(),
                                   d.fw_version(), d.hw_version(),    d.git_commit(), d.mac()};
    }
    if (p.has_runtime_info()) m.runtime_info = RuntimeInfo{p.runtime_info().boot_time(), p.runtime_info().uptime_ms()};
    if (p.has_battery_data()) m.battery_data = from_pb(p.battery_data());
    if (p.has_sensor_config()) m.sensor_config = from_pb(p.sensor_config());
    if (p.has_device_status()) {
        const auto& s = p.device_status();
        m.device_status = DeviceStatus{s.is_wearing(), s.imu_calibrated(), s.pressure_calibrated(),
                                       s.shear_calibrated(), s.hardware_error_flags()};
    }
    if (p.has_factory_config()) m.factory_config = from_pb(p.factory_config());
    if (p.has_sensor_data()) {
        const auto& s = p.sensor_data();
        // emplace() engages sensor_data with defaults; its fields are then set one by one, with
        // nested submessages again only when present.
        SensorData& d = m.sensor_data.emplace();
        d.device_id = s.device_id();
        d.timestamp_ms = s.timestamp_ms();
        d.seq_num = s.seq_num();
        if (s.has_imu_data()) {
            const auto& i = s.imu_data();
            d.imu_data = ImuData{i.acc_x(),      i.acc_y(),      i.acc_z(),     i.gyro_x(),    i.gyro_y(),
                                 i.gyro_z(),     i.raw_acc_x(),  i.raw_acc_y(), i.raw_acc_z(), i.raw_gyro_x(),
                                 i.raw_gyro_y(), i.raw_gyro_z(), i.acc_scale(), i.gyro_scale()};
        }
        if (s.has_pressure_data())
            d.pressure_data = PressureData{list(s.pressure_data().pressure()), list(s.pressure_data().raw_pressure())};
        if (s.has_shear_data()) {
            const auto& h = s.shear_data();
            d.shear_data = ShearData{list(h.shear_force_x()), list(h.shear_force_y()), list(h.raw_shear_x()),
                                     list(h.raw_shear_y())};
        }
        if (s.has_battery_data()) d.battery_data = from_pb(s.battery_data());
    }
    if (p.has_device_event()) m.device_event = DeviceEvent{p.device_event().timestamp_ms(), p.device_event().type()};
    if (p.has_ota_resp()) m.ota_resp = OtaResp{p.ota_resp().state(), p.ota_resp().offset(), p.ota_resp().result()};
    return m;
}

// The get_ flags are plain bools copied as they are; the rest are optional submessages.
InsoleReq from_pb(const pb::InsoleReq& p) {
    InsoleReq m;
    m.msg_id = p.msg_id();
    m.timestamp_ms = p.timestamp_ms();
    m.get_device_info = p.get_device_info();
    m.get_runtime_info = p.get_runtime_info();
    m.get_battery_data = p.get_battery_data();
    m.get_sensor_config = p.get_sensor_config();
    m.get_device_status = p.get_device_status();
    m.get_factory_config = p.get_factory_config();
    if (p.has_set_sensor_config()) m.set_sensor_config = from_pb(p.set_sensor_config());
    if (p.has_stream_control()) m.stream_control = StreamControl{p.stream_control().command()};
    if (p.has_set_factory_config()) m.set_factory_config = from_pb(p.set_factory_config());
    if (p.has_ota_cmd()) {
        const auto& c = p.ota_cmd();
        // reserved4 is a bytes field converted through blob(); reserved5 and reserved6 are copied
        // as numbers.
        m.ota_cmd = OtaCmd{c.cmd(), c.fw_size(), c.fw_crc32(), blob(c.reserved4()), c.reserved5(), c.reserved6()};
    }
    if (p.has_ota_data()) {
        const auto& d = p.ota_data();
        m.ota_data = OtaData{d.offset(), blob(d.data()), d.is_last(), d.chunk_index(), d.crc32()};
    }
    return m;
}

// ---- record -> generated message ------------------------------------------------

void fill(google::protobuf::RepeatedField<int32_t>* f, const std::vector<int32_t>& v) { f->Add(v.begin(), v.end()); }

// Copies every scalar unconditionally; whether a zero is written is left to the generated
// serialiser.
void to_pb(const ImuOffset& m, pb::ImuOffset* p) {
    p->set_acc_offset_x(m.acc_offset_x);
    p->set_acc_offset_y(m.acc_offset_y);
    p->set_acc_offset_z(m.acc_offset_z);
    p->set_gyro_offset_x(m.gyro_offset_x);
    p->set_gyro_offset_y(m.gyro_offset_y);
    p->set_gyro_offset_z(m.gyro_offset_z);
}
void to_pb(const BatteryData& m, pb::BatteryData* p) {
    p->set_battery_pct(m.battery_pct);
    p->set_voltage_mv(m.voltage_mv);
    // Integer enum values are cast straight to the generated enum type; the generator feeds
    // arbitrary integers here, not only declared enumerators.
    p->set_status(static_cast<pb::BatteryStatus>(m.status));
}
void to_pb(const SensorConfig& m, pb::SensorConfig* p) {
    // mutable_ marks a submessage present even if all its fields stay zero, so an engaged optional
    // whose fields are all defaults still serialises as a present, empty submessage.
    if (m.imu_config) {
        auto* c = p->mutable_imu_config();
        c->set_acc_subscription(m.imu_config->acc_subscription);
        c->set_gyro_subscription(m.imu_config->gyro_subscription);
        c->set_sample_rate_hz(m.imu_config->sample_rate_hz);
        c->set_mode(static_cast<pb::ImuMode>(m.imu_config->mode));
        if (m.imu_config->imu_offset) to_pb(*m.imu_config->imu_offset, c->mutable_imu_offset());
    }
    if (m.pressure_config) {
        auto* c = p->mutable_pressure_config();
        c->set_subscription(m.pressure_config->subscription);
        c->set_sample_rate_hz(m.pressure_config->sample_rate_hz);
        c->set_mode(static_cast<pb::PressureMode>(m.pressure_config->mode));
    }
    if (m.shear_config) {
        auto* c = p->mutable_shear_config();
        c->set_subscription(m.shear_config->subscription);
        c->set_sample_rate_hz(m.shear_config->sample_rate_hz);
        c->set_mode(static_cast<pb::ShearMode>(m.shear_config->mode));
        // Both setters call mutable_shear_offset(), which returns the same submessage each time.
        if (const auto& o = m.shear_config->shear_offset) {
            c->mutable_shear_offset()->set_shear_offset_x(o->shear_offset_x);
            c->mutable_shear_offset()->set_shear_offset_y(o->shear_offset_y);
        }
    }
}
void to_pb(const FactoryConfig& m, pb::FactoryConfig* p) {
    p->set_serial_number(m.serial_number);
    p->set_device_id(static_cast<pb::DeviceId>(m.device_id));
    p->set_model_name(m.model_name);
    p->set_mac_address(m.mac_address);
    p->set_factory_key(m.factory_key);
}

// Mirror of from_pb: each engaged optional becomes a present submessage, so a round trip through
// both converters must reproduce the record.
pb::InsoleResp to_pb(const InsoleResp& m) {
    pb::InsoleResp p;
    p.set_msg_id(m.msg_id);
    p.set_err_code(static_cast<pb::ErrCode>(m.err_code));
    if (const auto& d = m.device_info) {
        auto* q = p.mutable_device_info();
        q->set_device_id(static_cast<pb::DeviceId>(d->device_id));
        q->set_serial_number(d->serial_number);
        q->set_product_id(d->product_id);
        q->set_model_name(d->model_name);
        q->set_fw_version(d->fw_version);
        q->set_hw_version(d->hw_version);
        q->set_git_commit(d->git_commit);
        q->set_mac(d->mac);
    }
    if (const auto& r = m.runtime_info) {
        p.mutable_runtime_info()->set_boot_time(r->boot_time);
        p.mutable_runtime_info()->set_uptime_ms(r->uptime_ms);
    }
    if (m.battery_data) to_pb(*m.battery_data, p.mutable_battery_data());
    if (m.sensor_config) to_pb(*m.sensor_config, p.mutable_sensor_config());
    if (const auto& s = m.device_status) {
        auto* q = p.mutable_device_status();
        q->set_is_wearing(s->is_wearing);
        q->set_imu_calibrated(s->imu_calibrated);
        q->set_pressure_calibrated(s->pressure_calibrated);
        q->set_shear_calibrated(s->shear_calibrated);
        q->set_hardware_error_flags(s->hardware_error_flags);
    }
    if (m.factory_config) to_pb(*m.factory_config, p.mutable_factory_config());
    if (const auto& s = m.sensor_data) {
        auto* q = p.mutable_sensor_data();
        q->set_device_id(static_cast<pb::DeviceId>(s->device_id));
        q->set_timestamp_ms(s->timestamp_ms);
        q->set_seq_num(s->seq_num);
        if (const auto& i = s->imu_data) {
            auto* r = q->mutable_imu_data();
            r->set_acc_x(i->acc_x);
            r->set_acc_y(i->acc_y);
            r->set_acc_z(i->acc_z);
            r->set_gyro_x(i->gyro_x);
            r->set_gyro_y(i->gyro_y);
            r->set_gyro_z(i->gyro_z);
            r->set_raw_acc_x(i->raw_acc_x);
            r->set_raw_acc_y(i->raw_acc_y);
            r->set_raw_acc_z(i->raw_acc_z);
            r->set_raw_gyro_x(i->raw_gyro_x);
            r->set_raw_gyro_y(i->raw_gyro_y);
            r->set_raw_gyro_z(i->raw_gyro_z);
            r->set_acc_scale(i->acc_scale);
            r->set_gyro_scale(i->gyro_scale);
        }
        // Both lists go into one pressure_data submessage, which is created even when both lists
        // are empty.
        if (const auto& d = s->pressure_data) {
            fill(q->mutable_pressure_data()->mutable_pressure(), d->pressure);
            fill(q->mutable_pressure_data()->mutable_raw_pressure(), d->raw_pressure);
        }
        if (const auto& h = s->shear_data) {
            auto* r = q->mutable_shear_data();
            fill(r->mutable_shear_force_x(), h->shear_force_x);
            fill(r->mutable_shear_force_y(), h->shear_force_y);
            fill(r->mutable_raw_shear_x(), h->raw_shear_x);
            fill(r->mutable_raw_shear_y(), h->raw_shear_y);
        }
        if (s->battery_data) to_pb(*s->battery_data, q->mutable_battery_data());
    }
    if (const auto& e = m.device_event) {
        p.mutable_device_event()->set_timestamp_ms(e->timestamp_ms);
        p.mutable_device_event()->set_type(static_cast<pb::EventType>(e->type));
    }
    if (const auto& o = m.ota_resp) {
        p.mutable_ota_resp()->set_state(static_cast<pb::OtaState>(o->state));
        p.mutable_ota_resp()->set_offset(o->offset);
        p.mutable_ota_resp()->set_result(static_cast<pb::OtaResult>(o->result));
    }
    return p;
}

pb::InsoleReq to_pb(const InsoleReq& m) {
    pb::InsoleReq p;
    p.set_msg_id(m.msg_id);
    p.set_timestamp_ms(m.timestamp_ms);
    p.set_get_device_info(m.get_device_info);
    p.set_get_runtime_info(m.get_runtime_info);
    p.set_get_battery_data(m.get_battery_data);
    p.set_get_sensor_config(m.get_sensor_config);
    p.set_get_device_status(m.get_device_status);
    p.set_get_factory_config(m.get_factory_config);
    if (m.set_sensor_config) to_pb(*m.set_sensor_config, p.mutable_set_sensor_config());
    if (m.stream_control)
        p.mutable_stream_control()->set_command(static_cast<pb::StreamCommand>(m.stream_control->command));
    if (m.set_factory_config) to_pb(*m.set_factory_config, p.mutable_set_factory_config());
    if (const auto& c = m.ota_cmd) {
        auto* q = p.mutable_ota_cmd();
        q->set_cmd(static_cast<pb::OtaCommand>(c->cmd));
        q->set_fw_size(c->fw_size);
        q->set_fw_crc32(c->fw_crc32);
        // The generated bytes setter takes a string, so one is built from the byte vector.
        q->set_reserved4(std::string(c->reserved4.begin(), c->reserved4.end()));
        q->set_reserved5(c->reserved5);
        q->set_reserved6(c->reserved6);
    }
    if (const auto& d = m.ota_data) {
        auto* q = p.mutable_ota_data();
        q->set_offset(d->offset);
        q->set_data(std::string(d->data.begin(), d->data.end()));
        q->set_is_last(d->is_last);
        q->set_chunk_index(d->chunk_index);
        q->set_crc32(d->crc32);
    }
    return p;
}

// ---- random messages -------------------------------------------------------------

class Gen {
public:
    // A fixed seed makes every run draw the same messages, so a failing round index reproduces.
    explicit Gen(uint64_t seed) : rng_(seed) {}

    // pick(0, 99) is uniform over 100 values, so coin(p) is true with probability p percent:
    // coin(0) never, coin(100) always.
    bool coin(int percent = 50) { return pick(0, 99) < percent; }
    // Both bounds are inclusive; hi must not be below lo.
    int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

    // Mostly zero or small, sometimes negative or extreme: every varint length.
    int32_t i32() {
        // Six branches of equal weight: zero, 1..127, -1000..1000, the full range, one of the two
        // extremes, or -1.
        switch (pick(0, 5)) {
            case 0: return 0;
            case 1: return static_cast<int32_t>(pick(1, 127));
            case 2: return static_cast<int32_t>(pick(-1000, 1000));
            case 3: return static_cast<int32_t>(pick(INT32_MIN, INT32_MAX));
            case 4: return coin() ? INT32_MIN : INT32_MAX;
            default: return -1;
        }
    }
    // Reinterprets the signed draw, so -1 becomes 4294967295 and INT32_MIN becomes 2147483648,
    // reaching the high unsigned values.
    uint32_t u32() { return static_cast<uint32_t>(i32()); }
    uint64_t u64() {
        // Zero 30% of the time; otherwise half the draws are at most 2^20 and half span the whole
        // 64-bit range.
        if (coin(30)) return 0;
        return coin() ? static_cast<uint64_t>(pick(1, 1 << 20)) : std::uniform_int_distribution<uint64_t>()(rng_);
    }
    bool flag() { return coin(); }
    // Finite, never -0.0 (see the file comment).
    float f32() {
        switch (pick(0, 3)) {
            case 0: return 0.0f;
            case 1: return 0.48828125f;
            // Adding 1e-3f turns a zero draw into 0.001 rather than 0.0.
            case 2: return static_cast<float>(pick(-1000000, 1000000)) / 1024.0f + 1e-3f;
            // Reinterprets a bit pattern from a range whose sign bit is clear, so the value is
            // positive.
            default: return std::bit_cast<float>(static_cast<uint32_t>(pick(0x00800000, 0x7F7FFFFF)));
        }
    }
    std::string text() {
        static const char* pieces[] = {"a", "Z", "0", " ", "-", ":", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
        std::string s;
        // Empty 30% of the time; otherwise 1 to 12 pieces, or 1 to 200 one time in ten. The count
        // is of pieces, not bytes, since some pieces are longer than one byte.
        const int64_t n = coin(30) ? 0 : pick(1, coin(10) ? 200 : 12);
        for (int64_t i = 0; i < n; ++i) s += pieces[pick(0, 8)];
        return s;
    }
    std::vector<uint8_t> blob() {
        // Empty 30% of the time, otherwise 1 to 600 bytes, each uniform over 0..255.
        std::vector<uint8_t> b(static_cast<size_t>(coin(30) ? 0 : pick(1, 600)));
        for (auto& x : b) x = static_cast<uint8_t>(pick(0, 255));
        return b;
    }
    std::vector<int32_t> ints() {
        // Empty 25% of the time, otherwise 1 to 48 entries, or up to 300 one time in five; 80% of
        // entries are small non-negative values and the rest come from i32().
        std::vector<int32_t> v(static_cast<size_t>(coin(25) ? 0 : pick(1, coin(20) ? 300 : 48)));
        for (auto& x : v) x = coin(80) ? static_cast<int32_t>(pick(0, 1000)) : i32();
        return v;
    }

    template <class T, class F>
    std::optional<T> maybe(F make) {
        // 35% of optionals are absent. make runs only when the value is present, so the number of
        // random draws depends on earlier outcomes; reordering calls changes every later message
        // for a given seed.
        if (coin(35)) return std::nullopt;
        return make();
    }

    SensorConfig sensor_config() {
        SensorConfig c;
        c.imu_config = maybe<ImuConfig>([&] {
            // The nested maybe() lets the offset be absent inside a present config, covering both
            // levels of presence.
            return ImuConfig{flag(), flag(), u32(), i32(),
                             maybe<ImuOffset>([&] { return ImuOffset{i32(), i32(), i32(), i32(), i32(), i32()}; })};
        });
        c.pressure_config = maybe<PressureConfig>([&] { return PressureConfig{flag(), u32(), i32()}; });
        c.shear_config = maybe<ShearConfig>([&] {
            return ShearConfig{flag(), u32(), i32(), maybe<ShearOffset>([&] { return ShearOffset{i32(), i32()}; })};
        });
        return c;
    }
    FactoryConfig factory_config() { return {text(), i32(), text(), text(), text()}; }
    BatteryData battery() { return {u32(), u32(), i32()}; }

    InsoleResp resp() {
        InsoleResp m;
        m.msg_id = u32();
        m.err_code = i32();
        m.device_info =
            maybe<DeviceInfo>([&] { return DeviceInfo{i32(), text(), u32(), text(), text(), text(), text(), text()}; });
        m.runtime_info = maybe<RuntimeInfo>([&] { return RuntimeInfo{u64(), u64()}; });
        m.battery_data = maybe<BatteryData>([&] { return battery(); });
        m.sensor_config = maybe<SensorConfig>([&] { return sensor_config(); });
        m.device_status = maybe<DeviceStatus>([&] { return DeviceStatus{flag(), flag(), flag(), flag(), u32()}; });
        m.factory_config = maybe<FactoryConfig>([&] { return factory_config(); });
        m.sensor_data = maybe<SensorData>([&] {
            // The submessages start as nullopt and are drawn below, so each can be absent
            // independently.
            SensorData s{i32(), u32(), u32(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
            s.imu_data = maybe<ImuData>([&] {
                return ImuData{i32(), i32(), i32(), i32(), i32(), i32(), i32(),
                               i32(), i32(), i32(), i32(), i32(), f32(), f32()};
            });
            s.pressure_data = maybe<PressureData>([&] { return PressureData{ints(), ints()}; });
            s.shear_data = maybe<ShearData>([&] { return ShearData{ints(), ints(), ints(), ints()}; });
            s.battery_data = maybe<BatteryData>([&] { return battery(); });
            return s;
        });
        m.device_event = maybe<DeviceEvent>([&] { return DeviceEvent{u32(), i32()}; });
        m.ota_resp = maybe<OtaResp>([&] { return OtaResp{i32(), u32(), i32()}; });
        return m;
    }

    InsoleReq req() {
        InsoleReq m;
        m.msg_id = u32();
        m.timestamp_ms = u64();
        m.get_device_info = flag();
        m.get_runtime_info = flag();
        m.get_battery_data = flag();
        m.get_sensor_config = flag();
        m.get_device_status = flag();
        m.get_factory_config = flag();
        m.set_sensor_config = maybe<SensorConfig>([&] { return sensor_config(); });
        m.stream_control = maybe<StreamControl>([&] { return StreamControl{i32()}; });
        m.set_factory_config = maybe<FactoryConfig>([&] { return factory_config(); });
        m.ota_cmd = maybe<OtaCmd>([&] { return OtaCmd{i32(), u32(), u32(), blob(), u32(), u32()}; });
        m.ota_data = maybe<OtaData>([&] { return OtaData{u32(), blob(), flag(), u32(), u32()}; });
        return m;
    }

private:
    std::mt19937_64 rng_;
};

// Gives byte vectors a string form so ASSERT_EQ can compare them with SerializeAsString output.
std::string as_string(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Random messages per differential test.
constexpr int kRounds = 1500;

TEST(DifferentialResponse, MatchesLibprotobufBothWays) {
    // Each test has its own seed, so the two tests draw different streams.
    Gen gen(0x1A50'1E5EEDull);
    // Decoding every round into the same record passes only if decode clears each field that the
    // previous message set and the new one lacks.
    InsoleResp reused;  // also exercises decoding into a reused record
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const InsoleResp msg = gen.resp();
        const std::vector<uint8_t> ours = encode(msg);
        // encoded_size must predict encode's output exactly, not just bound it.
        ASSERT_EQ(ours.size(), encoded_size(msg));

        pb::InsoleResp parsed;
        // ParseFromArray takes an int length, hence the cast.
        ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
        // First direction: libprotobuf reads our bytes back to the same record.
        ASSERT_EQ(from_pb(parsed), msg);

        const pb::InsoleResp theirs_msg = to_pb(msg);
        const std::string theirs = theirs_msg.SerializeAsString();
        // Second direction: libprotobuf's bytes must equal ours byte for byte, which also pins
        // field order and every encoding choice.
        ASSERT_EQ(theirs, as_string(ours));

        // Third direction: our decoder reads libprotobuf's bytes back to the original record.
        const auto decoded = decode(std::vector<uint8_t>(theirs.begin(), theirs.end()), reused);
        ASSERT_TRUE(decoded) << decoded.error().message;
        ASSERT_EQ(reused, msg);
    }
}

TEST(DifferentialRequest, MatchesLibprotobufBothWays) {
    Gen gen(0x5EED'0002ull);
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const InsoleReq msg = gen.req();
        const std::vector<uint8_t> ours = encode(msg);
        ASSERT_EQ(ours.size(), encoded_size(msg));

        pb::InsoleReq parsed;
        ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
        ASSERT_EQ(from_pb(parsed), msg);

        const std::string theirs = to_pb(msg).SerializeAsString();
        ASSERT_EQ(theirs, as_string(ours));

        // Unlike the response test, each round decodes into a fresh record.
        InsoleReq back;
        const auto decoded = decode(std::vector<uint8_t>(theirs.begin(), theirs.end()), back);
        ASSERT_TRUE(decoded) << decoded.error().message;
        ASSERT_EQ(back, msg);
    }
}

// Damaged encodings: whenever both decoders accept the same bytes, they must
// agree on the value. (Where they disagree on acceptance the causes are
// tested one by one in messages_test.cpp.)
TEST(DifferentialResponse, DamagedInputDecodesAlikeWhenBothAccept) {
    Gen gen(0xBAD'5EEDull);
    // LogSilencer suppresses libprotobuf's logging while it is alive, which here is the whole
    // test.
    google::protobuf::LogSilencer quiet;  // libprotobuf logs each invalid UTF-8 string
    int both_accepted = 0;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> bytes = encode(gen.resp());
        // A message with nothing to write encodes to no bytes; skipping it keeps the position draw
        // below from getting an upper bound of -1.
        if (bytes.empty()) continue;
        // One to three edits per message, each a random byte replacement, a single bit flip, or a
        // truncation at the chosen position.
        const int64_t edits = gen.pick(1, 3);
        for (int64_t e = 0; e < edits; ++e) {
            const size_t at = static_cast<size_t>(gen.pick(0, static_cast<int64_t>(bytes.size()) - 1));
            switch (gen.pick(0, 2)) {
                case 0: bytes[at] = static_cast<uint8_t>(gen.pick(0, 255)); break;
                case 1: bytes[at] ^= static_cast<uint8_t>(1u << gen.pick(0, 7)); break;
                default: bytes.resize(at); break;
            }
            // Truncation at position 0 empties the buffer; stopping there avoids an empty range
            // for the next position draw.
            if (bytes.empty()) break;
        }
        InsoleResp ours;
        // Each decoder gets a fresh record, so only the damaged bytes decide the outcome.
        const bool ours_ok = decode(bytes, ours).ok();
        pb::InsoleResp theirs;
        const bool theirs_ok = theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        if (ours_ok && theirs_ok) {
            ++both_accepted;
            // Floats may have become NaN; compare through the encoding.
            ASSERT_EQ(as_string(encode(ours)), as_string(encode(from_pb(theirs))));
        }
    }
    // Guards against damage so heavy that the comparison rarely runs: more than 150 of the 1500
    // rounds must be accepted by both decoders.
    EXPECT_GT(both_accepted, kRounds / 10);  // the comparison above actually ran
}

}  // namespace
}  // namespace zvis::proto
