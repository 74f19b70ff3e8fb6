// Log lines byte for byte. The logger is process-wide: ctest runs each test
// in its own process, and every test here sets the level it needs itself,
// so they also pass when run together in one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "c/zvis.h"
#include "common/stdout_capture.h"
#include "log.h"
#include "protocol/message_stage.h"
#include "protocol/stream_parser.h"

namespace {

using zvis::log::Level;

using zvis::test::StdoutCapture;

// The two lines zvis_initialize_logging is expected to write when it ends at level Info. The cases
// below reuse it for arguments 0, 3, 6 and 200 alike.
const std::string kInitInfo =
    "[Core][INFO][c] Console logging initialized with level: Info\n"
    "[Core][INFO][c] ra-rirave-div version: 0.4.0\n";

// One message of each level, tagged with its level's name.
void write_each_level() {
    // The five writes go from most to least severe, so the captured text is always the first few
    // entries of lines_up_to's table, however many the current level lets through.
    zvis::log::write(Level::Error, zvis::log::kTargetC, "e");
    zvis::log::write(Level::Warn, zvis::log::kTargetC, "w");
    zvis::log::write(Level::Info, zvis::log::kTargetC, "i");
    zvis::log::write(Level::Debug, zvis::log::kTargetC, "d");
    zvis::log::write(Level::Trace, zvis::log::kTargetC, "t");
}

// Builds the text write_each_level should leave at level max. It takes Error to Trace as 1 to 5,
// so the loop copies the first static_cast<int>(max) entries: for Level::Warn that is the ERROR
// line and then the WARN line. A level below 1 gives an empty string.
std::string lines_up_to(Level max) {
    const char* all[] = {"[Core][ERROR][c] e\n", "[Core][WARN][c] w\n", "[Core][INFO][c] i\n", "[Core][DEBUG][c] d\n",
                         "[Core][TRACE][c] t\n"};
    std::string out;
    for (int l = 1; l <= static_cast<int>(max); ++l) out += all[l - 1];
    return out;
}

TEST(Logging, NothingWrittenBeforeInitialization) {
    // Once anything in this process has initialised logging, Error is enabled and the
    // uninitialised state cannot come back, so the test skips rather than fails.
    if (zvis::log::enabled(Level::Error)) GTEST_SKIP() << "logging was initialised earlier in this process";
    StdoutCapture cap;
    write_each_level();
    zvis::proto::StreamParser parser;
    std::vector<uint8_t> bad = {0x5A, 0x56, 0x52, 0x4B, 0x02, 0x21, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00};
    // The parser is expected to return one item for these bytes. Any line it would log, like the
    // five writes above, must stay off stdout while logging is uninitialised.
    EXPECT_EQ(parser.push(bad).size(), 1u);
    EXPECT_EQ(cap.take(), "");
}

TEST(Logging, InitializationLinesAndLevels) {
    struct Case {
        uint8_t arg;
        std::string init_output;  // what the call itself writes
        Level max;
    };
    // Arguments 0, 6 and 200 fall back to Info like 3. Arguments 1 and 2 set Error and Warn, which
    // are below Info, so even the two initialisation lines are suppressed. Arguments 4 and 5 name
    // Debug and Trace in the first line.
    const Case cases[] = {
        {0, kInitInfo, Level::Info},
        {200, kInitInfo, Level::Info},
        {6, kInitInfo, Level::Info},
        {3, kInitInfo, Level::Info},
        {1, "", Level::Error},
        {2, "", Level::Warn},
        {4,
         "[Core][INFO][c] Console logging initialized with level: Debug\n"
         "[Core][INFO][c] ra-rirave-div version: 0.4.0\n",
         Level::Debug},
        {5,
         "[Core][INFO][c] Console logging initialized with level: Trace\n"
         "[Core][INFO][c] ra-rirave-div version: 0.4.0\n",
         Level::Trace},
    };
    for (const auto& c : cases) {
        {
            // The initialisation output gets its own capture, closed before the next one opens, so
            // the second capture sees only write_each_level's lines.
            StdoutCapture cap;
            zvis_initialize_logging(c.arg);
            EXPECT_EQ(cap.take(), c.init_output) << "level " << int(c.arg);
        }
        StdoutCapture cap;
        write_each_level();
        EXPECT_EQ(cap.take(), lines_up_to(c.max)) << "level " << int(c.arg);
    }
}

TEST(Logging, LoweringTheLevelPrintsNothingAndSilencesInfo) {
    {
        StdoutCapture cap;
        zvis_initialize_logging(4);
        // Lowering to Warn prints nothing, since its own Info lines are already below the new
        // level. The writes after it show that Warn is in force.
        zvis_initialize_logging(2);
        EXPECT_EQ(cap.take(),
                  "[Core][INFO][c] Console logging initialized with level: Debug\n"
                  "[Core][INFO][c] ra-rirave-div version: 0.4.0\n");
    }
    StdoutCapture cap;
    write_each_level();
    EXPECT_EQ(cap.take(), lines_up_to(Level::Warn));
}

TEST(Logging, TargetShortening) {
    zvis_initialize_logging(3);
    struct Case {
        const char* target;
        const char* shown;
    };
    // Only a leading "ra_rirave_div::" is removed. The bare name without the separator is kept,
    // the prefix alone leaves an empty target, and the same name further in is left untouched.
    const Case cases[] = {
        {"ra_rirave_div::c", "c"},
        {"ra_rirave_div::protocol::parser", "protocol::parser"},
        {"ra_rirave_div::", ""},
        {"ra_rirave_div", "ra_rirave_div"},
        {"other::ra_rirave_div::c", "other::ra_rirave_div::c"},
    };
    for (const auto& c : cases) {
        StdoutCapture cap;
        // Per the expected line, Hex4 prints as 0x plus four upper-case hex digits and Hex2 as two
        // upper-case digits with no prefix.
        zvis::log::write(Level::Warn, c.target, "x ", 42, " ", zvis::log::Hex4{0x4B37}, " ", zvis::log::Hex2{0x0A});
        EXPECT_EQ(cap.take(), std::string("[Core][WARN][") + c.shown + "] x 42 0x4B37 0A\n") << c.target;
    }
}

TEST(Logging, ParserChecksumWarning) {
    zvis_initialize_logging(2);
    // The short battery request frame with its checksum's high byte changed.
    const std::vector<uint8_t> frame = {0x5A, 0x56, 0x52, 0x4B, 0x02, 0x21, 0x04, 0x00, 0x01,
                                        0x02, 0x00, 0x08, 0x01, 0x60, 0x01, 0x2D, 0xB2};
    zvis::proto::StreamParser parser;
    StdoutCapture cap;
    parser.push(frame);
    // raw_frame_hex is the whole frame, byte by byte, in upper-case hex without separators.
    EXPECT_EQ(cap.take(),
              "[Core][WARN][protocol::parser] CRC mismatch: expected=0xB22D, calculated=0xB12D, "
              "raw_frame_hex=5A56524B02210400010200080160012DB2\n");
}

TEST(Logging, StageSequenceWarning) {
    zvis_initialize_logging(2);
    // Encodes a frame holding only a sensor sample with the given sequence number, under a default
    // header.
    auto sensor = [](uint32_t seq) {
        zvis::proto::InsoleResp m;
        m.sensor_data.emplace();
        m.sensor_data->seq_num = seq;
        std::vector<uint8_t> out;
        EXPECT_TRUE(zvis::proto::encode_frame(zvis::proto::encode(m), zvis::proto::FrameHeader{}, out));
        return out;
    };
    zvis::proto::MessageStage stage;
    StdoutCapture cap;
    EXPECT_TRUE(stage.process(sensor(5), {}));
    EXPECT_TRUE(stage.process(sensor(9), {}));
    // 5 -> 9 is one gap and is warned about; 9 -> 10 is continuous. This stage logs under target
    // python with its own wording, not the c receive path's.
    EXPECT_TRUE(stage.process(sensor(10), {}));
    EXPECT_EQ(cap.take(),
              "[Core][WARN][python] [ra_rirave_div] Python Insole SeqNum not continuous: 5 -> 9 (diff 4)\n");

    // Below the warning level the gap is still counted but not written.
    zvis_initialize_logging(1);
    StdoutCapture quiet;
    // 20 after 10 is a second gap. At level 1 (Error) nothing is written, yet the discontinuity
    // counter still reaches 2.
    EXPECT_TRUE(stage.process(sensor(20), {}));
    EXPECT_EQ(quiet.take(), "");
    EXPECT_EQ(stage.stats().sequence_discontinuities, 2u);
}

TEST(LoggingConcurrency, LinesNeverInterleave) {
    constexpr int kThreads = 4, kLines = 200;
    StdoutCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each worker initialises logging itself, so the initialisation lines race with other
            // threads' writes. They are filtered out below and counted as init_lines.
            zvis_initialize_logging(3);
            for (int i = 0; i < kLines; ++i)
                zvis::log::write(Level::Info, zvis::log::kTargetDfu, "thread ", t, " line ", i, " ",
                                 std::string(64, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    const std::string out = cap.take();

    std::vector<int> next(kThreads, 0);
    size_t pos = 0, init_lines = 0;
    while (pos < out.size()) {
        const size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // Initialisation lines carry target c. Every other line must be a whole dfu line from one
        // of the workers.
        if (line.rfind("[Core][INFO][c] ", 0) == 0) {
            ++init_lines;
            continue;
        }
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[Core][INFO][dfu] thread %d line %d ", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;  // each thread's lines whole and in its order
        // The last 65 characters must be a space and then that thread's 64 letters. A line cut
        // short or mixed with another thread's text fails here or in the sscanf above.
        EXPECT_EQ(line.substr(line.size() - 65), " " + std::string(64, static_cast<char>('a' + t))) << line;
    }
    // Each of the four initialisations is expected to print its two lines, even when the level is
    // already 3.
    EXPECT_EQ(init_lines, 2u * kThreads);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
