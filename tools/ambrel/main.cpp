// ambrel: the command-line face of the portable core.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tools/ambrel/commands.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"get", "[--report] [--out-dir DIR] URL...  fetch URLs as the browser does", RunGet},
    {"roundtrip", "FILE  scramble and compress FILE as a package stream, then decode it back",
     RunRoundTrip},
};

int Usage(std::FILE* to) {
  std::fputs("usage: ambrel COMMAND [ARGS...]\n\ncommands:\n", to);
  for (const Command& command : kCommands) {
    std::fprintf(to, "  %.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  return to == stdout ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") return Usage(stdout);
  for (const Command& command : kCommands) {
    if (command.name == name) return command.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "ambrel: unknown command '%s' (see 'ambrel --help')\n", argv[1]);
  return 1;
}
