// zvis decode: a captured insole byte stream -> one JSON text per message,
// the same texts the Python StreamParser returns. A corrupt capture never
// stops it: bad frames are counted and skipped.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "protocol/json.h"
#include "protocol/message_stage.h"

namespace zvis::tool {

namespace {

constexpr const char* kDecodeHelp =
    "Usage: zvis decode [--strict-crc] [FILE|-]\n"
    "\n"
    "Decodes a captured byte stream of one insole (the concatenated bytes of its\n"
    "TX notifications) read from FILE, or from standard input when FILE is - or\n"
    "missing. Prints one JSON text per decoded message on standard output and\n"
    "the parser statistics as one JSON text on standard error. Garbage, frames\n"
    "with a bad checksum and messages that do not decode are counted and skipped.\n"
    "\n"
    "Options:\n"
    "  --strict-crc  drop frames whose checksum fails (by default they are decoded)\n";

// The input is read in blocks of this size, so memory stays bounded whatever
// the capture's size.
constexpr size_t kBlock = size_t{64} * 1024;

// The stage takes a block of any size and keeps at most one partial frame.
void decode_block(proto::MessageStage& stage, std::span<const uint8_t> block, const proto::MessageStage::Step& step) {
    // The stage splits the block into frames and calls step once for each decoded message, in
    // order.
    auto done = stage.process(block, step);
    // The frame that failed is dropped; what followed it is still queued.
    while (!done) {
        std::fprintf(stderr, "zvis: skipped a frame: %s\n", done.error().message.c_str());
        // An empty span adds no input, so the stage only resumes with the bytes still queued. For
        // example, a block with three bad frames prints three skip lines before this loop ends.
        done = stage.process({}, step);
    }
}

// Writes the counters as a single hand-built JSON object on standard error; last_seq is written as
// null when the stage has no last sequence number.
void print_stats(const proto::MessageStage& stage, uint64_t invalid_messages) {
    const proto::ParserStats& s = stage.stats();
    const auto last = stage.last_seq();
    std::fprintf(stderr,
                 "{\"frames_received\":%llu,\"crc_errors\":%llu,\"protobuf_errors\":%llu,\"dropped_bytes\":%llu,"
                 "\"buffer_overflows\":%llu,\"packets_lost\":%llu,\"sequence_discontinuities\":%llu,"
                 "\"last_seq\":%s,\"buffered_bytes\":%zu,\"invalid_messages\":%llu}\n",
                 static_cast<unsigned long long>(s.frames_received), static_cast<unsigned long long>(s.crc_errors),
                 static_cast<unsigned long long>(s.protobuf_errors), static_cast<unsigned long long>(s.dropped_bytes),
                 static_cast<unsigned long long>(s.buffer_overflows), static_cast<unsigned long long>(s.packets_lost),
                 static_cast<unsigned long long>(s.sequence_discontinuities),
                 last ? std::to_string(*last).c_str() : "null", stage.buffered_len(),
                 static_cast<unsigned long long>(invalid_messages));
}

}  // namespace

int run_decode(const std::vector<std::string>& args) {
    proto::StageOptions stage_options;
    // Without this flag strict_crc keeps its default from StageOptions, and frames with a bad
    // checksum are still decoded.
    const Option options[] = {{"--strict-crc", false, [&](const std::string&) -> Result<void> {
                                   stage_options.strict_crc = true;
                                   return {};
                               }}};
    std::vector<std::string> positional;
    // A limit of one positional argument makes a second FILE a usage error with status 2.
    if (auto status = parse_command_line({"decode", kDecodeHelp, options, 1}, args, positional)) return *status;
    const bool have_path = !positional.empty();
    // No operand is treated like "-", so both read standard input; have_path only changes the hint
    // below.
    const std::string path = have_path ? positional[0] : "-";

    std::FILE* in = stdin;
    std::string source = "standard input";
    if (path == "-") {
        // The hint appears only when a person is typing; piped input prints nothing extra.
        if (isatty(STDIN_FILENO) != 0)
            std::fputs(have_path ? "zvis decode: reading standard input (Ctrl-D to end)\n"
                                 : "zvis decode: reading standard input (Ctrl-D to end); give a FILE to decode a "
                                   "capture\n",
                       stderr);
    } else {
        in = std::fopen(path.c_str(), "rb");
        // An open failure exits 1 before any decoding, so no statistics line is printed.
        if (in == nullptr) {
            std::fprintf(stderr, "zvis: cannot open '%s': %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        source = "'" + path + "'";
    }

    proto::MessageStage stage(stage_options);
    uint64_t invalid_messages = 0;
    std::string line;
    const proto::JsonOptions json_options{.derived_imu = true};
    // Runs for each decoded message. The string is reused for every line, and a message that
    // cannot be converted to JSON is counted and returned as an error, which decode_block reports
    // as a skipped frame.
    const proto::MessageStage::Step print = [&](proto::InsoleResp& msg) -> Result<void> {
        line.clear();
        if (auto appended = proto::append_json(msg, json_options, line); !appended) {
            ++invalid_messages;
            return fail(appended.error());
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        return {};
    };

    std::vector<uint8_t> block(kBlock);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), in)) > 0) decode_block(stage, {block.data(), n}, print);
    const bool read_failed = std::ferror(in) != 0;
    // errno is saved here because the fclose and fflush calls below may change it.
    const int read_errno = errno;
    if (in != stdin) std::fclose(in);
    // Standard output is flushed first, so when both streams go to one terminal the JSON lines
    // appear before the statistics line.
    std::fflush(stdout);
    print_stats(stage, invalid_messages);
    if (read_failed) {
        // What was read so far is decoded and counted; the rest is not.
        std::fprintf(stderr, "zvis: cannot read %s: %s\n", source.c_str(), std::strerror(read_errno));
        // Only a read failure gives status 1; skipped frames and invalid messages still exit 0.
        return 1;
    }
    return 0;
}

}  // namespace zvis::tool
