// zvis capture: the bytes a mock insole sends, as a capture file, so that
// decode and the plotting example can be tried without an insole.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "protocol/mock_samples.h"

namespace zvis::tool {

namespace {

constexpr const char* kCaptureHelp =
    "Usage: zvis capture [--samples N] [--foot left|right] [-o FILE]\n"
    "\n"
    "Writes the byte stream that the mock insole of the demo sends for N samples\n"
    "(default 250, five seconds at 50 Hz) to FILE, or to standard output when it\n"
    "is not a terminal. The result is a capture that 'zvis decode' reads.\n";

}  // namespace

int run_capture(const std::vector<std::string>& args) {
    // Default number of samples; number_option below limits it to 1..100000000.
    unsigned long long samples = 250;
    std::string foot = "left";
    std::string path;
    const Option options[] = {
        number_option("--samples", 1, 100000000, samples),
        {"--foot", true,
         [&](const std::string& v) -> Result<void> {
             // Any other value becomes a usage error, so the command exits with status 2 before
             // any output is opened.
             if (v != "left" && v != "right") return fail(Error{"invalid foot '" + v + "' (left or right)"});
             foot = v;
             return {};
         }},
        {"-o", true,
         [&](const std::string& v) -> Result<void> {
             path = v;
             return {};
         }},
    };
    std::vector<std::string> positional;
    // A returned status means help was printed (0) or the arguments were wrong (2); either way
    // nothing is written.
    if (auto status = parse_command_line({"capture", kCaptureHelp, options}, args, positional)) return *status;

    std::FILE* out = stdout;
    if (path.empty()) {
        // Only standard output is checked for a terminal; with -o, a terminal device path would
        // still be written.
        if (isatty(STDOUT_FILENO))
            return usage_error("capture ", "refusing to write binary data to a terminal; use -o FILE");
    } else {
        out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            std::fprintf(stderr, "zvis: cannot create '%s': %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    bool ok = true;
    // Sample numbers run from 1, so the default 250 asks for frames 1..250; the loop stops after
    // the first short write.
    for (unsigned long long n = 1; n <= samples && ok; ++n) {
        const std::vector<uint8_t> frame = proto::mock_sample_frame(foot, n);
        ok = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    // The flush runs even after a failed write, and its result is combined with the write result,
    // so a failure in either one gives exit status 1.
    ok = std::fflush(out) == 0 && ok;
    // Standard output is flushed but not closed; a file is closed, and a failed close also counts
    // as a write failure.
    if (out != stdout) ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "zvis: cannot write the capture: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace zvis::tool
