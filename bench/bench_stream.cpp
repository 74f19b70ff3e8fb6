// Stream parser throughput on a stream of full sensor frames, cut into
// notification-sized chunks, beside zlib's crc32 over the same bytes and
// chunks in the same run (the peer the parser's per-byte cost is judged by).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "protocol/frame.h"
#include "protocol/message_stage.h"
#include "protocol/messages.h"
#include "protocol/stream_parser.h"
#include "sensor_frame.h"

namespace {

using namespace zvis::proto;

std::vector<uint8_t> sensor_frame(uint32_t seq) { return zvis::bench::sensor_frame(seq, 200); }

const std::vector<uint8_t>& stream() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        // Builds 2000 frames numbered from 0; the frame_len counter at 513 divides by the same
        // 2000, so the two counts must change together.
        for (uint32_t i = 0; i < 2000; ++i) {
            const auto f = sensor_frame(i);
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }();
    return bytes;
}

void BM_StreamParser(benchmark::State& state) {
    const auto& bytes = stream();
    // range(0) is the chunk size; the last chunk of a pass is whatever remains, so with 244 it is
    // shorter unless the stream length is a multiple of 244.
    const size_t chunk = static_cast<size_t>(state.range(0));
    // The parser and the event buffer outlive every pass, so a timed pass measures push alone, and
    // a frame cut across two chunks is finished by the next push.
    StreamParser parser;
    std::vector<ParseEvent> events;
    size_t frames = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            events.clear();
            parser.push({bytes.data() + at, std::min(chunk, bytes.size() - at)}, events);
            frames += events.size();
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.counters["frame_len"] = static_cast<double>(bytes.size()) / 2000.0;
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto& bytes = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // crc32(0, Z_NULL, 0) returns zlib's initial CRC value, and each chunk then continues from
        // the previous result, so the splits match the parser's.
        uLong crc = crc32(0L, Z_NULL, 0);
        for (size_t at = 0; at < bytes.size(); at += chunk)
            crc = crc32(crc, bytes.data() + at, static_cast<uInt>(std::min(chunk, bytes.size() - at)));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The same bytes in one call: zlib at its fastest.
void BM_ZlibCrc32Whole(benchmark::State& state) {
    const auto& bytes = stream();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Crc16(benchmark::State& state) {
    const auto& bytes = stream();
    // One call over the whole stream, with no chunking, unlike the two measurements above.
    for (auto _ : state) benchmark::DoNotOptimize(crc16(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The whole Python-side stage without JSON: parse, count, decode, sequence.
void BM_MessageStage(benchmark::State& state) {
    const auto& bytes = stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    // The stage lives across passes, so after the first pass the sequence numbers it sees start
    // over from 0.
    MessageStage stage;
    size_t messages = 0;
    // The step only counts messages, so no work on the decoded record is timed.
    const MessageStage::Step step = [&](InsoleResp&) -> zvis::Result<void> {
        ++messages;
        return {};
    };
    for (auto _ : state) {
        for (size_t at = 0; at < bytes.size(); at += chunk)
            benchmark::DoNotOptimize(stage.process({bytes.data() + at, std::min(chunk, bytes.size() - at)}, step));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    benchmark::DoNotOptimize(messages);
}

}  // namespace

// 65536: a capture read in blocks far larger than one frame.
BENCHMARK(BM_StreamParser)->Arg(20)->Arg(244)->Arg(512)->Arg(4096)->Arg(65536);
// The same chunk sizes as the parser, apart from 65536.
BENCHMARK(BM_ZlibCrc32)->Arg(20)->Arg(244)->Arg(512)->Arg(4096);
BENCHMARK(BM_ZlibCrc32Whole);
BENCHMARK(BM_Crc16);
BENCHMARK(BM_MessageStage)->Arg(244);

BENCHMARK_MAIN();
