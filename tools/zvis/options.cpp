/*
 * Parses a command's arguments against that command's table of options and prints usage errors and
 * help for every zvis command. parse_command_line walks the arguments once, in order, and passes
 * each option value to the option's own apply callback, so options are set in the order given.
 * Words that are not options are collected as positional arguments, up to the command's limit. A
 * returned status means the caller should exit at once with it: 0 after help, 2 after a usage
 * error. parse_number is the range-checked number parser that the commands use for numeric
 * options.
 */
#include "options.h"

#include <charconv>
#include <cstdio>

namespace zvis::tool {

namespace {

// A linear search for an exact match of the name; the first matching option wins.
const Option* find(std::span<const Option> options, std::string_view name) {
    for (const Option& o : options)
        if (o.name == name) return &o;
    return nullptr;
}

}  // namespace

std::optional<int> parse_command_line(const CommandLine& line, const std::vector<std::string>& args,
                                      std::vector<std::string>& positional) {
    const std::string prefix = std::string(line.command) + " ";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help is answered as soon as it is reached, but an error in an earlier argument has
        // already returned by then.
        if (a == "--help" || a == "-h") {
            std::fputs(line.help, stdout);
            return 0;
        }
        // A lone "-" and any word not starting with '-' are positional, which lets decode take "-"
        // as standard input.
        if (a.size() < 2 || a[0] != '-') {
            if (positional.size() >= line.max_positional) return usage_error(prefix, "unexpected argument '" + a + "'");
            positional.push_back(a);
            continue;
        }
        // "--name=value" is the same as "--name value".
        const size_t eq = a.starts_with("--") ? a.find('=') : std::string::npos;
        const std::string name = a.substr(0, eq);
        const Option* option = find(line.options, name);
        if (option == nullptr) return usage_error(prefix, "unknown option '" + name + "'");
        std::string value;
        if (eq != std::string::npos) {
            if (!option->takes_value) return usage_error(prefix, "option '" + name + "' takes no value");
            value = a.substr(eq + 1);
        } else if (option->takes_value) {
            if (i + 1 >= args.size()) return usage_error(prefix, "option '" + name + "' needs a value");
            // The next word is taken as the value even when it starts with '-': "-o --help" sets
            // the path to "--help".
            value = args[++i];
        }
        if (auto applied = option->apply(value); !applied) return usage_error(prefix, applied.error().message);
    }
    return std::nullopt;
}

std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long min, unsigned long long max) {
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, value);
    // The whole text must be digits within [min, max]: "12abc" stops early and fails the end
    // check, and "" fails the empty check.
    if (text.empty() || r.ec != std::errc() || r.ptr != end || value < min || value > max) return std::nullopt;
    return value;
}

int usage_error(std::string_view command, const std::string& message) {
    // The command prefix ends with a space, so "capture " gives "Try 'zvis capture --help'".
    std::fprintf(stderr, "zvis: %s\nTry 'zvis %.*s--help' for more information.\n", message.c_str(),
                 static_cast<int>(command.size()), command.data());
    return 2;
}

}  // namespace zvis::tool
