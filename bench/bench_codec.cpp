// The message codec on the hot message of the receive path, a full sensor
// sample, beside libprotobuf's generated code for the same schema.
//
// Decode: ours into a fresh record and into a reused one; libprotobuf into a
// fresh message and into a reused one (Clear + ParseFromArray).
// Encode: ours appending to a reused buffer and into a new one; libprotobuf
// SerializeToArray (sizes, then writes) into a reused buffer.
// JSON: our text with the physical IMU values (as the Python parser and the
// decode command write it) into a reused string; libprotobuf's
// MessageToJsonString of the same message.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <random>
#include <string>
#include <vector>

#include "insole.pb.h"
#include "protocol/json.h"
#include "protocol/messages.h"

namespace {

using namespace zvis::proto;

// A full sensor sample; n varies the values so that a run over many samples
// does not let the branch predictor learn one fixed byte pattern.
InsoleResp sensor_message(uint32_t n = 0) {
    std::mt19937 rng(n);
    auto val = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    InsoleResp m;
    SensorData& s = m.sensor_data.emplace();
    s.device_id = DEVICE_LEFT;
    s.timestamp_ms = 123456789 + 20 * n;
    s.seq_num = 4242 + n;
    s.imu_data = ImuData{val(-2048, 2048), val(-2048, 2048), val(-2048, 2048), val(-500, 500),   val(-500, 500),
                         val(-500, 500),   val(-2048, 2048), val(-2048, 2048), val(-2048, 2048), val(-500, 500),
                         val(-500, 500),   val(-500, 500),   0.48828125f,      0.06103515625f};
    PressureData& p = s.pressure_data.emplace();
    for (int i = 0; i < 48; ++i) p.pressure.push_back(val(0, 1000));
    s.shear_data = ShearData{
        {val(-300, 300), val(-300, 300), val(-300, 300)}, {val(-300, 300), val(-300, 300), val(-300, 300)}, {}, {}};
    s.battery_data = BatteryData{87, 3987, BATTERY_STATUS_CHARGING};
    return m;
}

constexpr size_t kSamples = 64;

// The encoded samples, decoded in turn by every decode benchmark.
const std::vector<std::vector<uint8_t>>& sensor_payloads() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> v;
        for (uint32_t n = 0; n < kSamples; ++n) v.push_back(encode(sensor_message(n)));
        return v;
    }();
    return all;
}

int64_t average_size() {
    size_t total = 0;
    for (const auto& p : sensor_payloads()) total += p.size();
    return static_cast<int64_t>(total / kSamples);
}

void BM_DecodeOursFresh(benchmark::State& state) {
    const auto& all = sensor_payloads();
    size_t i = 0;
    for (auto _ : state) {
        const auto& bytes = all[i++ % kSamples];
        InsoleResp out;
        auto decoded = decode(bytes, out);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_DecodeOursFresh);

void BM_DecodeOursReused(benchmark::State& state) {
    const auto& all = sensor_payloads();
    size_t i = 0;
    InsoleResp out;
    for (auto _ : state) {
        const auto& bytes = all[i++ % kSamples];
        auto decoded = decode(bytes, out);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_DecodeOursReused);

void BM_DecodeLibprotobufFresh(benchmark::State& state) {
    const auto& all = sensor_payloads();
    size_t i = 0;
    for (auto _ : state) {
        const auto& bytes = all[i++ % kSamples];
        zvis::testpb::InsoleResp out;
        bool ok = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_DecodeLibprotobufFresh);

void BM_DecodeLibprotobufReused(benchmark::State& state) {
    const auto& all = sensor_payloads();
    size_t i = 0;
    zvis::testpb::InsoleResp out;
    for (auto _ : state) {
        const auto& bytes = all[i++ % kSamples];
        out.Clear();
        bool ok = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_DecodeLibprotobufReused);

void BM_EncodeOursReusedBuffer(benchmark::State& state) {
    const InsoleResp msg = sensor_message();
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        encode(msg, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_EncodeOursReusedBuffer);

void BM_EncodeOursNewBuffer(benchmark::State& state) {
    const InsoleResp msg = sensor_message();
    for (auto _ : state) {
        std::vector<uint8_t> out = encode(msg);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_EncodeOursNewBuffer);

void BM_EncodeLibprotobuf(benchmark::State& state) {
    zvis::testpb::InsoleResp msg;
    const auto& bytes = sensor_payloads()[0];
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        state.SkipWithError("reference message does not parse");
        return;
    }
    std::vector<uint8_t> out(bytes.size() + 64);
    for (auto _ : state) {
        // Computes (and caches) the sizes itself, then writes.
        bool ok = msg.SerializeToArray(out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * average_size());
}
BENCHMARK(BM_EncodeLibprotobuf);

void BM_JsonOurs(benchmark::State& state) {
    std::vector<InsoleResp> msgs;
    for (uint32_t n = 0; n < kSamples; ++n) msgs.push_back(sensor_message(n));
    const JsonOptions options{.derived_imu = true};
    std::string out;
    size_t i = 0, chars = 0;
    for (auto _ : state) {
        out.clear();
        if (!append_json(msgs[i++ % kSamples], options, out)) {
            state.SkipWithError("message has no JSON text");
            return;
        }
        chars += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(chars));
}
BENCHMARK(BM_JsonOurs);

void BM_JsonLibprotobuf(benchmark::State& state) {
    std::vector<zvis::testpb::InsoleResp> msgs(kSamples);
    for (size_t n = 0; n < kSamples; ++n) {
        const auto& bytes = sensor_payloads()[n];
        if (!msgs[n].ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
            state.SkipWithError("reference message does not parse");
            return;
        }
    }
    std::string out;
    size_t i = 0, chars = 0;
    for (auto _ : state) {
        out.clear();
        auto status = google::protobuf::util::MessageToJsonString(msgs[i++ % kSamples], &out);
        if (!status.ok()) {
            state.SkipWithError("MessageToJsonString failed");
            return;
        }
        chars += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(chars));
}
BENCHMARK(BM_JsonLibprotobuf);

}  // namespace

BENCHMARK_MAIN();
