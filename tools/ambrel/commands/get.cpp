// `ambrel get [--report] [--out-dir DIR] URL...`: runs each URL through the
// request path as the browser's protocol object does, one after the other in
// one process, so a password given once carries over; with --report through
// a new protocol object driven as the browser drives it (Start, then Read in
// 2048-byte pieces), whose reports are shown.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "platform/terminal.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/options.h"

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

// The handler reports success for an error page too: the page is the answer
// to a request that failed.
bool AnswersAFailure(const FetchOutcome& fetched) {
  return SUCCEEDED(fetched.startResult) && (fetched.errorPage != 0 || fetched.message);
}

// The body still goes out as the answer; standard error says which URL (by
// its place, since a URL may carry a password) failed and how.
void NoteFailureAnswer(std::size_t place, const FetchOutcome& fetched) {
  if (fetched.message) {
    std::fprintf(stderr, "ambrel get: URL %zu was answered with a message\n", place);
  } else {
    std::fprintf(stderr, "ambrel get: URL %zu was answered with error page %u\n", place,
                 static_cast<unsigned>(fetched.errorPage));
  }
}

constexpr const char* kUsage =
    "usage: ambrel get [--report] [--out-dir DIR] URL...\n"
    "\n"
    "Runs each URL through the protocol handler as the browser does and writes\n"
    "the body it answers with to standard output; a failed request answers with\n"
    "an error page. A URL reads ambrel://FILE/INNER/PATH?ambpswd=PASSWORD: FILE\n"
    "is a package (a name ending in .amb, .qzv, .wlr, .dbx or .jxp) or a plain\n"
    "file, written as the system writes paths (/home/me/guide.amb); INNER/PATH\n"
    "names a stream of the package, and without it the package's start file is\n"
    "served. No folder on the way to FILE may have a '.' in its name. A package\n"
    "that requires a password takes it from the ambpswd key or else asks on the\n"
    "terminal, once for every later URL of the same run.\n"
    "  --report       the handler's progress, data and result reports on standard\n"
    "                 error\n"
    "  --out-dir DIR  the Nth body into the file DIR/N, and for each URL a line\n"
    "                 'N TYPE SIZE RESULT' (tab-separated) on standard output;\n"
    "                 needed for several URLs\n"
    "Exit status 0 when the handler answered every URL with what it names, 1\n"
    "when it answered one with an error page or a message (still written as\n"
    "the body), for a wrong command line or for a body not written, 2 when it\n"
    "refused one outright (no body).\n";

}  // namespace

int RunGet(int argc, char** argv) {
  GetOptions options;
  const CommandOption table[] = {
      {"--report", nullptr, [&](const char*) { options.report = true; }},
      {"--out-dir", "--out-dir needs a folder (see 'ambrel get --help')",
       [&](const char* value) { options.outDir = value; }},
  };
  // A URL may start with '-' (a relative path): only "--" starts an option.
  const std::optional<std::vector<const char*>> urls = ParseOrShowUsage(
      {.command = "get", .options = table, .onlyDoubleDashOptions = true}, argc, argv, kUsage);
  if (!urls) return 0;
  options.urls = *urls;
  if (options.urls.empty()) throw CommandError("no URL given (see 'ambrel get --help')");
  if (options.outDir == nullptr && options.urls.size() > 1) {
    throw CommandError("several URLs need --out-dir (see 'ambrel get --help')");
  }

  if (options.outDir == nullptr) platform::MakeStandardOutputBinary();
  bool anyStartFailed = false;
  bool anyFailureAnswered = false;
  // Passwords are asked on the terminal and remembered for the whole run.
  FileRequestPolicy policy(&AskForPasswordOnTerminal);
  for (std::size_t i = 0; i < options.urls.size(); ++i) {
    const FetchResult fetched = FetchUrl(options.urls[i], options.report, policy);
    anyStartFailed = anyStartFailed || FAILED(fetched.startResult);
    anyFailureAnswered = anyFailureAnswered || AnswersAFailure(fetched);
    if (AnswersAFailure(fetched)) NoteFailureAnswer(i + 1, fetched);
    if (options.outDir == nullptr) {
      if (!WriteAll(stdout, fetched.body) || std::fflush(stdout) != 0) {
        throw CommandError(std::string("cannot write the body: ") + std::strerror(errno));
      }
      continue;
    }
    const std::string path = std::string(options.outDir) + "/" + std::to_string(i + 1);
    if (!WriteFile(path, fetched.body)) {
      throw CommandError("cannot write '" + path + "': " + std::strerror(errno));
    }
    std::printf("%zu\t%s\t%zu\t0x%08X\n", i + 1, fetched.mimeType.c_str(), fetched.body.size(),
                static_cast<unsigned>(fetched.startResult));
  }
  if (anyStartFailed) return 2;
  return anyFailureAnswered ? 1 : 0;
}
