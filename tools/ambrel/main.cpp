// ambrel: the command-line face of the portable core.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "platform/file_tree.h"
#include "platform/utf8.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/text.h"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"ls", "PACKAGE  the settings and the tree of a package, with sizes and encodings", RunLs},
    {"cat",
     "PACKAGE INNER/PATH [--raw] [--password-file FILE]  one stream, decoded, on standard "
     "output",
     RunCat},
    {"extract",
     "PACKAGE DIR [--force] [--raw] [--password-file FILE]  every stream into files under DIR",
     RunExtract},
    {"pack",
     "SRC_DIR PACKAGE [--version TEXT] [--start FILE] [--password-file FILE]\n"
     "      [--encode none|scramble|compress|both]  write the files under SRC_DIR as a package",
     RunPack},
    {"get", "[--report] [--out-dir DIR] URL...  fetch URLs as the browser does", RunGet},
    {"roundtrip", "FILE  scramble and compress FILE as a package stream, then decode it back",
     RunRoundTrip},
#ifdef AMBREL_HAVE_SEARCH
    {"search",
     "[--json] [--limit N] [--password-file FILE] PATH QUERY...\n"
     "      the pages of a package, or of the packages under a folder, that match QUERY",
     RunSearch},
#endif
#ifdef AMBREL_HAVE_SERVE
    {"serve", "[--root DIR]... [--port N]  serve packages to any browser on 127.0.0.1", RunServe},
    {"open",
     "FILE [INNER/PATH] | DIR  show a package (or a folder's index) in the default browser,\n"
     "      through this user's background server, started when none runs",
     RunOpen},
#endif
};

int Usage(std::FILE* to) {
  std::fputs("usage: ambrel COMMAND [ARGS...]\n\ncommands:\n", to);
  for (const Command& command : kCommands) {
    std::fprintf(to, "  %.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fputs(
      "\n'ambrel COMMAND --help' tells more about a command;"
      " 'ambrel --version' names the release.\n",
      to);
  return to == stdout ? 0 : 1;
}

int Version() {
  std::puts("ambrel " AMBREL_VERSION " (content key fingerprint " AMBREL_KEY_FINGERPRINT ")");
  return 0;
}

// Natively every argument (paths, URLs, names, option values) is taken as
// UTF-8, the form of file names and links on Linux; one that is not cannot
// name anything the commands could find, so it is refused before any runs.
bool ArgumentsAreUtf8(int argc, char** argv) {
  if (!platform::FileNamesAreBytes()) return true;
  for (int i = 2; i < argc; ++i) {
    if (platform::IsUtf8(argv[i])) continue;
    std::fprintf(stderr, "ambrel %s: '%s' is not UTF-8, which names and paths must be\n",
                 EscapedBytes(argv[1]).c_str(), EscapedBytes(argv[i]).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") return Usage(stdout);
  if (name == "--version") return Version();
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    if (!ArgumentsAreUtf8(argc, argv)) return 1;
    // A command gives up by throwing CommandError, its message already in
    // the form users read. The last word on what no command foresaw (memory
    // running out, say): one line and a failing status, never an abort.
    try {
      return command.run(argc - 2, argv + 2);
    } catch (const CommandError& failure) {
      std::fprintf(stderr, "ambrel %s: %s\n", argv[1], failure.what());
      return failure.Status();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "ambrel %s: %s\n", argv[1], EscapedBytes(failure.what()).c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "ambrel: unknown command '%s' (see 'ambrel --help')\n",
               EscapedBytes(argv[1]).c_str());
  return 1;
}
