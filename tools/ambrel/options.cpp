/*
 * Reads a command's arguments against its option table, from left to right. Operands are collected
 * and returned, while each option acts at once through its own `take` callback. An unknown option
 * or a missing value leaves by CommandError, by which time the options before it have already been
 * taken.
 */
#include "tools/ambrel/options.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/ambrel/command_error.h"

namespace {

// "--" itself counts as an option in both modes, which is how the parser gets to see it.
bool IsOption(const CommandLine& line, std::string_view argument) {
  if (line.onlyDoubleDashOptions) return argument.starts_with("--");
  return argument.starts_with('-') && argument.size() > 1;
}

// The match is exact, so "--limit=5" does not find "--limit".
const CommandOption* Find(const CommandLine& line, std::string_view name) {
  const auto found = std::find_if(line.options.begin(), line.options.end(),
                                  [&](const CommandOption& option) { return option.name == name; });
  return found == line.options.end() ? nullptr : &*found;
}

[[noreturn]] void RefuseUnknown(const CommandLine& line, std::string_view argument) {
  // A password is never an argument: the process list and the shell's
  // history would show it.
  if (argument.starts_with("--password") && Find(line, "--password-file") != nullptr)
    throw CommandError("the password is never taken on the command line; use --password-file FILE");
  throw CommandError("unknown option '" + std::string(argument) + "' (see 'ambrel " +
                     std::string(line.command) + " --help')");
}

}  // namespace

std::optional<std::vector<const char*>> ParseCommandLine(const CommandLine& line, int argc,
                                                         char** argv) {
  std::vector<const char*> operands;
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Checked ahead of IsOption, so "-h" asks for usage even where single-dash arguments are
    // operands.
    if (!optionsEnded && (argument == "--help" || argument == "-h")) return std::nullopt;
    if (optionsEnded || !IsOption(line, argument)) {
      operands.push_back(argv[i]);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    const CommandOption* option = Find(line, argument);
    if (option == nullptr) RefuseUnknown(line, argument);
    const char* value = nullptr;
    // The next argument is the value whatever it looks like, be it "--help" or "--".
    if (option->missingValue != nullptr) {
      if (++i == argc) throw CommandError(option->missingValue);
      value = argv[i];
    }
    // An option given twice is taken twice, in order.
    option->take(value);
  }
  return operands;
}

std::optional<std::vector<const char*>> ParseOrShowUsage(const CommandLine& line, int argc,
                                                         char** argv, const char* usage) {
  std::optional<std::vector<const char*>> operands = ParseCommandLine(line, argc, argv);
  if (!operands) std::fputs(usage, stdout);
  return operands;
}
