// `ambrel get [--report] [--out-dir DIR] URL...`: runs each URL through a new
// protocol object as the browser does (Start, then Read in 2048-byte pieces),
// one after the other in one process, so a password given once carries over.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/fetch.h"

namespace {

struct GetOptions {
  bool report = false;
  const char* outDir = nullptr;
  std::vector<const char*> urls;
};

bool WriteAll(std::FILE* to, const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size();
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

constexpr const char* kUsage = "usage: ambrel get [--report] [--out-dir DIR] URL...\n";

int UsageError(const char* message) {
  std::fprintf(stderr, "ambrel get: %s\n%s", message, kUsage);
  return 1;
}

}  // namespace

int RunGet(int argc, char** argv) {
  GetOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--report") {
      options.report = true;
    } else if (argument == "--out-dir") {
      if (++i == argc) return UsageError("--out-dir needs a folder");
      options.outDir = argv[i];
    } else if (argument.starts_with("--")) {
      return UsageError("unknown option");
    } else {
      options.urls.push_back(argv[i]);
    }
  }
  if (options.urls.empty()) return UsageError("no URL given");
  if (options.outDir == nullptr && options.urls.size() > 1) {
    return UsageError("several URLs need --out-dir");
  }

  if (options.outDir == nullptr) platform::MakeStandardOutputBinary();
  bool anyStartFailed = false;
  for (std::size_t i = 0; i < options.urls.size(); ++i) {
    const FetchResult fetched = FetchUrl(options.urls[i], options.report);
    anyStartFailed = anyStartFailed || FAILED(fetched.startResult);
    if (options.outDir == nullptr) {
      if (!WriteAll(stdout, fetched.body) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ambrel get: cannot write the body: %s\n", std::strerror(errno));
        return 1;
      }
      continue;
    }
    const std::string path = std::string(options.outDir) + "/" + std::to_string(i + 1);
    if (!WriteFile(path, fetched.body)) {
      std::fprintf(stderr, "ambrel get: cannot write '%s'\n", path.c_str());
      return 1;
    }
    std::printf("%zu\t%s\t%zu\t0x%08X\n", i + 1, fetched.mimeType.c_str(), fetched.body.size(),
                static_cast<unsigned>(fetched.startResult));
  }
  return anyStartFailed ? 2 : 0;
}
