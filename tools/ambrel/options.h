// The command line of a command, read against a table of its options.
//
// An argument that starts with '-' (and is not "-" alone, which names
// standard input or a file of that name) is an option; "--" ends the options,
// and everything after it is an operand. "--help" and "-h" ask for the
// command's usage. An option the table does not name is refused with
// "unknown option 'X' (see 'ambrel CMD --help')"; one that starts with
// "--password" when the table has --password-file is refused with a message
// saying that passwords are only taken from a file.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct CommandOption {
  std::string_view name;  // "--force"
  // For an option that takes the next argument as its value: the message
  // when there is none ("--start needs a file"). Null for a flag.
  const char* missingValue = nullptr;
  // Called with the value (null for a flag); throws CommandError to refuse
  // it.
  std::function<void(const char* value)> take;
};

struct CommandLine {
  std::string_view command;  // "ls", as messages name it
  std::span<const CommandOption> options = {};
  // Only arguments starting with "--" are options; "-x" is an operand.
  bool onlyDoubleDashOptions = false;
};

// The operands, in order, once every option has been taken; nothing when
// --help or -h was given (the caller shows its usage). Throws CommandError
// for an unknown option or a value missing.
std::optional<std::vector<const char*>> ParseCommandLine(const CommandLine& line, int argc,
                                                         char** argv);

// ParseCommandLine, with the usage written to standard output for --help: the
// operands, or nothing when the command is done (it returns status 0).
std::optional<std::vector<const char*>> ParseOrShowUsage(const CommandLine& line, int argc,
                                                         char** argv, const char* usage);
