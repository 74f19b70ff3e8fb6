// zvis decode: a captured insole byte stream -> one JSON text per message,
// the same texts the Python StreamParser returns. A corrupt capture never
// stops it: bad frames are counted and skipped.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Notifications are never larger than this; feeding the capture in pieces
// keeps the parser within its buffer bound whatever the file size.
constexpr size_t kChunk = 512;

bool read_all(std::FILE* in, std::vector<uint8_t>& out) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.insert(out.end(), buf, buf + n);
    return std::ferror(in) == 0;
}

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
    std::string path = "-";
    bool have_path = false;
    proto::StageOptions stage_options;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kDecodeHelp, stdout);
            return 0;
        }
        if (a == "--strict-crc") {
            stage_options.strict_crc = true;
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return usage_error("decode ", "unknown option '" + a + "'");
        if (have_path) return usage_error("decode ", "unexpected argument '" + a + "'");
        path = a;
        have_path = true;
    }

    std::vector<uint8_t> capture;
    if (path == "-") {
        if (!read_all(stdin, capture)) {
            std::fprintf(stderr, "zvis: cannot read standard input: %s\n", std::strerror(errno));
            return 1;
        }
    } else {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "zvis: cannot open '%s': %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        const bool ok = read_all(f, capture);
        const int err = errno;
        std::fclose(f);
        if (!ok) {
            std::fprintf(stderr, "zvis: cannot read '%s': %s\n", path.c_str(), std::strerror(err));
            return 1;
        }
    }

    proto::MessageStage stage(stage_options);
    uint64_t invalid_messages = 0;
    std::string line;
    const proto::JsonOptions options{.derived_imu = true};
    const proto::MessageStage::Step print = [&](proto::InsoleResp& msg) -> std::optional<std::string> {
        line.clear();
        if (auto err = proto::append_json(msg, options, line)) {
            ++invalid_messages;
            return err->message;
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        return std::nullopt;
    };

    for (size_t at = 0; at < capture.size(); at += kChunk) {
        const size_t n = std::min(kChunk, capture.size() - at);
        auto err = stage.process({capture.data() + at, n}, print);
        // The frame that failed is dropped; what followed it is still queued.
        while (err) {
            std::fprintf(stderr, "zvis: skipped a frame: %s\n", err->c_str());
            err = stage.process({}, print);
        }
    }
    std::fflush(stdout);
    print_stats(stage, invalid_messages);
    return 0;
}

}  // namespace zvis::tool
