// Cost of mapping one sample's device time onto the host clock, on an hour of
// one foot over the simulated link (jitter, bursts, losses), beside the
// cheapest possible mapping (one fixed offset: what the clock map replaces)
// in the same run, and the second pass.
#include <benchmark/benchmark.h>

#include <vector>

#include "simulated_link.h"
#include "timebase.h"

namespace {

using namespace zvis::timebase;

const std::vector<sim::Delivery>& hour() {
    static const std::vector<sim::Delivery> stream =
        sim::simulate({.seconds = 3600, .skew_ppm = 180, .device_start_ms = 12'345'678, .seed = 11});
    return stream;
}

void BM_ClockMapPush(benchmark::State& state) {
    const auto& stream = hour();
    for (auto _ : state) {
        ClockMap map;
        for (const sim::Delivery& d : stream) {
            benchmark::DoNotOptimize(map.push(d.device_ms, d.host_ns));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

// The peer: the first sample's offset for all; no state beyond it.
void BM_FixedOffsetPeer(benchmark::State& state) {
    const auto& stream = hour();
    for (auto _ : state) {
        const int64_t offset = stream.front().host_ns - int64_t{stream.front().device_ms} * 1'000'000;
        for (const sim::Delivery& d : stream) {
            int64_t host_ns = int64_t{d.device_ms} * 1'000'000 + offset;
            benchmark::DoNotOptimize(host_ns);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

void BM_ClockMapRemap(benchmark::State& state) {
    const auto& stream = hour();
    ClockMap map;
    std::vector<Mapped> first;
    for (const sim::Delivery& d : stream) {
        first.push_back(map.push(d.device_ms, d.host_ns));
    }
    for (auto _ : state) {
        for (const Mapped& m : first) {
            benchmark::DoNotOptimize(map.remap(m.segment, m.device_ms));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(first.size()));
}

BENCHMARK(BM_ClockMapPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedOffsetPeer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockMapRemap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
