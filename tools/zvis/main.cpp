// zvis: try the insole kit without an insole, build request frames for
// generic BLE tools, and decode captured byte streams.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace {

constexpr const char* kUsage =
    "Usage: zvis COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  demo [--seconds N]     stream both mock insoles through the kit, then run a\n"
    "                         mock firmware update (default 10 seconds of stream)\n"
    "  decode [FILE|-]        decode a captured insole byte stream into JSON lines\n"
    "  frame REQUEST [...]    print the frame of one request in hex\n"
    "  capture [...]          write what a mock insole sends, as a capture file\n"
    "\n"
    "Run 'zvis COMMAND --help' for the options of a command.\n";

}  // namespace

int main(int argc, char** argv) {
    // With no command, the usage text goes to standard error and the exit status is 2, the same
    // status as any other usage error.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    // The arguments after the command name; when argc is 2 this range is empty.
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Help that is asked for goes to standard output with status 0, unlike the no-command case.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "demo") return zvis::tool::run_demo(args);
    if (command == "frame") return zvis::tool::run_frame(args);
    if (command == "decode") return zvis::tool::run_decode(args);
    if (command == "capture") return zvis::tool::run_capture(args);
    // An empty command prefix makes the hint read "zvis --help".
    return zvis::tool::usage_error("", "unknown command '" + command + "'");
}
