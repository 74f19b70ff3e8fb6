// Command-line options of the zvis subcommands: each command describes its
// options in a small table and one parser walks the arguments.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zvis::tool {

struct Option {
    std::string_view name;  // "--seconds", "-o"
    bool takes_value;
    // Stores the value ("" for a flag). The error is a text for the user,
    // e.g. "invalid value 'x' for --samples (1-10)".
    std::function<Result<void>(const std::string& value)> apply;
};

struct CommandLine {
    std::string_view command;  // "demo", as the user typed it
    const char* help;          // printed for --help / -h
    std::span<const Option> options;
    size_t max_positional = 0;  // arguments that are not options ("-" is one)
};

// Parses args against the table; the arguments that are not options go to
// positional. Returns nullopt to go on, or the exit status to end with: 0
// after printing the help, 2 after a usage error on standard error.
std::optional<int> parse_command_line(const CommandLine& line, const std::vector<std::string>& args,
                                      std::vector<std::string>& positional);

// An option whose value is a whole decimal number within [min, max].
template <typename T>
Option number_option(std::string_view name, unsigned long long min, unsigned long long max, T& target);

// Parses a whole decimal number within [min, max].
std::optional<unsigned long long> parse_number(std::string_view text, unsigned long long min, unsigned long long max);

// Writes "zvis: <message>" and a hint to standard error; returns 2.
int usage_error(std::string_view command, const std::string& message);

template <typename T>
Option number_option(std::string_view name, unsigned long long min, unsigned long long max, T& target) {
    return Option{name, true, [name, min, max, &target](const std::string& value) -> Result<void> {
                      const auto n = parse_number(value, min, max);
                      if (!n)
                          return fail(Error{"invalid value '" + value + "' for " + std::string(name) + " (" +
                                            std::to_string(min) + "-" + std::to_string(max) + ")"});
                      target = static_cast<T>(*n);
                      return {};
                  }};
}

}  // namespace zvis::tool
