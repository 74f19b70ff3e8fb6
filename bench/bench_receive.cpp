// The whole C receive path (registry lookup, parse, decode, dispatch, record
// conversion, callbacks) on one full sensor frame per call, for one device
// and for 64 devices fed round robin, beside its two main parts run alone
// in the same process: the stream parser on the same chunks, and the bare
// InsoleResp decode of the same payloads into a reused record.
//
// Goal: receive path per frame <= 1.5 x (parser + decode), for 64 devices
// as for one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/stream_parser.h"
#include "zvis.h"

namespace {

using namespace zvis::proto;

constexpr uint32_t kFrames = 256;  // distinct samples, consecutive seq numbers

InsoleResp sensor_message(uint32_t seq) {
    std::mt19937 rng(seq);
    auto val = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    InsoleResp m;
    auto& s = m.sensor_data.emplace();
    s.device_id = DEVICE_LEFT;
    s.timestamp_ms = 20 * seq;
    s.seq_num = seq;
    s.imu_data = ImuData{val(-2048, 2048),
                         val(-2048, 2048),
                         val(-2048, 2048),
                         val(-500, 500),
                         val(-500, 500),
                         val(-500, 500),
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0.48828125f,
                         0.06103515625f};
    auto& p = s.pressure_data.emplace();
    for (int i = 0; i < 48; ++i) p.pressure.push_back(val(0, 1000));
    s.shear_data = ShearData{{val(0, 400), val(0, 400), val(0, 400)}, {val(0, 400), val(0, 400), val(0, 400)}, {}, {}};
    s.battery_data = BatteryData{87, 3987, 0};
    return m;
}

const std::vector<std::vector<uint8_t>>& frames() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> v;
        for (uint32_t seq = 1; seq <= kFrames; ++seq) {
            std::vector<uint8_t> f;
            if (!encode_frame(encode(sensor_message(seq)), FrameHeader{}, f)) std::abort();
            v.push_back(std::move(f));
        }
        return v;
    }();
    return all;
}

const std::vector<std::vector<uint8_t>>& payloads() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> v;
        for (uint32_t seq = 1; seq <= kFrames; ++seq) v.push_back(encode(sensor_message(seq)));
        return v;
    }();
    return all;
}

void on_pressure(const char*, const zvis_pressure_data* d) { benchmark::DoNotOptimize(d); }
void on_shear(const char*, const zvis_shear_data* d) { benchmark::DoNotOptimize(d); }
void on_imu(const char*, const zvis_imu_data* d) { benchmark::DoNotOptimize(d); }
void on_battery(const char*, const zvis_battery_data* d) { benchmark::DoNotOptimize(d); }
void on_info(const char*, const zvis_device_info* d) { benchmark::DoNotOptimize(d); }
void on_event(const char*, const zvis_device_event* d) { benchmark::DoNotOptimize(d); }

// Receive path; range(0) devices fed round robin, each its own stream.
void BM_ReceivePath(benchmark::State& state) {
    zvis_set_pressure_callback(on_pressure);
    zvis_set_shear_callback(on_shear);
    zvis_set_imu_callback(on_imu);
    zvis_set_battery_callback(on_battery);
    zvis_set_device_info_callback(on_info);
    zvis_set_device_event_callback(on_event);
    const auto devices = static_cast<size_t>(state.range(0));
    std::vector<std::string> ids;
    for (size_t d = 0; d < devices; ++d)
        ids.push_back("bench-insole-" + std::to_string(devices) + "-" + std::to_string(d));
    const auto& fs = frames();
    // Device d starts d * 4 frames ahead: consecutive calls carry different
    // samples (as in the parser and decode runs), and each device still
    // sees consecutive sequence numbers.
    size_t device = 0, frame = 0;
    for (auto _ : state) {
        const auto& f = fs[(frame + device * 4) % fs.size()];
        zvis_did_receive_data(ids[device].c_str(), f.data(), f.size());
        if (++device == devices) {
            device = 0;
            if (++frame == fs.size()) frame = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePath)->Arg(1)->Arg(64);

// The same chunks through one stream parser, events reused.
void BM_StreamParserAlone(benchmark::State& state) {
    StreamParser parser;
    std::vector<ParseEvent> events;
    const auto& fs = frames();
    size_t frame = 0;
    for (auto _ : state) {
        events.clear();
        parser.push(fs[frame], events);
        benchmark::DoNotOptimize(events.data());
        if (++frame == fs.size()) frame = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamParserAlone);

// The same payloads decoded into one reused record.
void BM_DecodeAlone(benchmark::State& state) {
    InsoleResp resp;
    const auto& ps = payloads();
    size_t frame = 0;
    for (auto _ : state) {
        auto decoded = decode(ps[frame], resp);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(resp);
        if (++frame == ps.size()) frame = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAlone);

// Parser then decode of each frame: the sum the receive path is judged by.
void BM_ParserPlusDecode(benchmark::State& state) {
    StreamParser parser;
    std::vector<ParseEvent> events;
    InsoleResp resp;
    const auto& fs = frames();
    size_t frame = 0;
    for (auto _ : state) {
        events.clear();
        parser.push(fs[frame], events);
        for (const auto& e : events)
            if (const auto* f = std::get_if<FrameEvent>(&e)) {
                auto decoded = decode(f->payload, resp);
                benchmark::DoNotOptimize(decoded);
            }
        benchmark::DoNotOptimize(resp);
        if (++frame == fs.size()) frame = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParserPlusDecode);

}  // namespace

BENCHMARK_MAIN();
