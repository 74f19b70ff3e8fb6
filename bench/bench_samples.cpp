// The sample decoder (stream -> columns) per message, beside the message
// stage alone (parse, count, decode) on the same bytes and chunks: the
// difference is what the columns cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/frame.h"
#include "protocol/message_stage.h"
#include "protocol/messages.h"
#include "protocol/samples.h"
#include "sensor_frame.h"

namespace {

using namespace zvis::proto;

constexpr uint32_t kMessages = 2000;

std::vector<uint8_t> sensor_frame(uint32_t seq) { return zvis::bench::sensor_frame(seq, 4000); }

const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        for (uint32_t i = 1; i <= kMessages; ++i) {
            const auto f = sensor_frame(i);
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }();
    return bytes;
}

void per_message(benchmark::State& state) {
    state.counters["ns_per_message"] = benchmark::Counter(static_cast<double>(state.iterations() * kMessages),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream().size()));
}

// Chunk size 0: the whole stream in one call.
void BM_SampleDecoder(benchmark::State& state) {
    const auto& bytes = stream();
    const size_t chunk = state.range(0) == 0 ? bytes.size() : static_cast<size_t>(state.range(0));
    // Receive times as a 50 Hz stream would have them: 20 ms per frame's bytes.
    const double ns_per_byte = 20e6 * kMessages / static_cast<double>(bytes.size());
    SampleColumns columns;
    for (auto _ : state) {
        // A new decoder per pass: the stream's sequence numbers start over.
        SampleDecoder decoder;
        columns.clear();
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            const size_t n = std::min(chunk, bytes.size() - at);
            decoder.push({bytes.data() + at, n}, static_cast<int64_t>(static_cast<double>(at + n) * ns_per_byte),
                         columns);
        }
        benchmark::DoNotOptimize(columns.pressure.data());
    }
    per_message(state);
}

void BM_MessageStageAlone(benchmark::State& state) {
    const auto& bytes = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    size_t messages = 0;
    const MessageStage::Step step = [&](InsoleResp&) -> zvis::Result<void> {
        ++messages;
        return {};
    };
    for (auto _ : state) {
        MessageStage stage;
        for (size_t at = 0; at < bytes.size(); at += chunk)
            benchmark::DoNotOptimize(stage.process({bytes.data() + at, std::min(chunk, bytes.size() - at)}, step));
    }
    benchmark::DoNotOptimize(messages);
    per_message(state);
}

}  // namespace

BENCHMARK(BM_SampleDecoder)->Arg(244)->Arg(0);
BENCHMARK(BM_MessageStageAlone)->Arg(244);

BENCHMARK_MAIN();
