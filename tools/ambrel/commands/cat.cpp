// `ambrel cat PACKAGE INNER/PATH [--password-file FILE]`: the decoded bytes of
// one stream on standard output, served by the same code that serves the
// browser: the tool builds the URL ambrel://<package>/<inner path> and runs
// it through the request path, as `ambrel get` does.
//
// The handler answers every failure with an error page and still reports
// success, so the tool tells the two apart itself: a refused password is seen
// at the password prompt of the request's policy (the handler shows page 205
// exactly when the prompt did not accept); any other body that is byte for
// byte one of the error pages is checked against the stream as the tool
// decodes it, so that a stream which happens to hold such a page is still
// shown.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "handler/request_url.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "platform/resources.h"
#include "platform/terminal.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/package_url.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/storage_walker.h"
#include "tools/ambrel/text.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel cat PACKAGE INNER/PATH [--raw] [--password-file FILE]\n"
    "\n"
    "Writes the decoded bytes of one stream of a package to standard output,\n"
    "served as the browser would be served. INNER/PATH names the stream,\n"
    "sub-storages first, separated by '/' (or '\\'); as in a URL, empty names\n"
    "between '/' are skipped. With --raw every '/' separates two names, so an\n"
    "element named '' can be reached ('a//b' is b in the storage '' of a, '/b'\n"
    "is b in a storage '' at the top). A package that requires a password\n"
    "takes it from the first line of FILE, or else asks on the terminal.\n"
    "A missing stream or a refused password is an error (exit status 1), and so\n"
    "is a file without readable package settings. --raw writes the stream's\n"
    "stored bytes as they are, from any compound file.\n";

// The request's policy: packages opened from their files, and a password
// prompt that records whether it was asked and how it answered. With a
// password file the terminal is never asked: the query carries the password,
// and the prompt is asked only when it was wrong, or, for a password that no
// query can carry, answers from the file.
class CatPolicy final : public RequestPolicy {
 public:
  enum class Mode { kTerminal, kRefuse, kFromFile };

  CatPolicy(Mode mode, std::string fromFile) : mode_(mode), fromFile_(std::move(fromFile)) {}
  ~CatPolicy() override { Scrub(fromFile_); }
  CatPolicy(const CatPolicy&) = delete;
  CatPolicy& operator=(const CatPolicy&) = delete;

  std::unique_ptr<OpenedPackage> Open(const char* packagePath) override {
    return ReadSettingsOfPackageFile(packagePath);
  }
  // One request in the process: nothing to remember.
  bool Admit(const char* packagePath, const PackageSettings& settings,
             const char* queryPassword) override {
    return AdmitByPassword(
        nullptr, [this](const char* expected) { return Ask(expected); }, packagePath, settings,
        queryPassword);
  }

  bool Refused() const { return asked_ && answer_ != kPromptAccepted; }

 private:
  int Ask(const char* expectedPassword) {
    asked_ = true;
    switch (mode_) {
      case Mode::kTerminal:
        answer_ = AskForPasswordOnTerminal(expectedPassword);
        break;
      case Mode::kRefuse:
        answer_ = kPromptCancelled;
        break;
      case Mode::kFromFile:
        answer_ = expectedPassword != nullptr && fromFile_ == expectedPassword ? kPromptAccepted
                                                                               : kPromptCancelled;
        break;
    }
    return answer_;
  }

  Mode mode_;
  // The password of the file, narrowed as the handler compares it.
  std::string fromFile_;
  bool asked_ = false;
  int answer_ = kPromptCancelled;
};

// The names as the handler walks them: it skips empty names between '/'.
std::vector<std::u16string> WithoutEmptyNames(std::vector<std::u16string> names) {
  std::erase_if(names, [](const std::u16string& name) { return name.empty(); });
  return names;
}

// The error page that `body` is, byte for byte, if any.
std::optional<unsigned> ErrorPageOf(std::span<const std::uint8_t> body) {
  static constexpr unsigned kPages[] = {204, 205, 206, 208, 210, 211, 212, 213,
                                        214, 215, 216, 217, 218, 220, 222};
  for (const unsigned id : kPages) {
    const auto page = platform::FindModuleResource(platform::kHtmlResourceType, id);
    if (page.size() == body.size() &&
        (body.empty() || std::memcmp(page.data(), body.data(), body.size()) == 0)) {
      return id;
    }
  }
  return std::nullopt;
}

// Whether the stream, decoded by the tool, holds exactly `body`.
bool StreamHolds(const fs::path& package, const std::vector<std::u16string>& names,
                 std::span<const std::uint8_t> body) {
  std::string error;
  std::unique_ptr<PackageReader> reader = PackageReader::Open(package, error);
  std::vector<std::uint8_t> stored;
  if (!reader || FAILED(ReadStoredStreamAt(reader->Root(), names, stored))) return false;
  DecodedStream decoded;
  return DecodeStoredStream(reader->Version(), stored, decoded) &&
         std::ranges::equal(decoded.plain, body);
}

bool WriteToStandardOutput(std::span<const std::uint8_t> bytes) {
  platform::MakeStandardOutputBinary();
  return (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size()) &&
         std::fflush(stdout) == 0;
}

CommandError StandardOutputFailure() {
  return CommandError(std::string("cannot write to standard output: ") + std::strerror(errno));
}

// --raw: the stream's stored bytes, read by the tool without the handler, so
// also from a file that is no package; a package's password is still asked.
int CatStoredBytes(const fs::path& package, const std::vector<std::u16string>& names,
                   const std::string& inner, const char* passwordFile) {
  const std::string packageText = DisplayPath(package);
  std::string error;
  std::unique_ptr<PackageReader> reader = PackageReader::Open(package, error);
  if (!reader) throw CommandError("cannot open '" + packageText + "': " + error);
  if (!ConfirmPackagePassword(reader->Settings(), passwordFile, packageText, error)) {
    throw CommandError(error);
  }
  std::vector<std::uint8_t> stored;
  if (const HRESULT hr = ReadStoredStreamAt(reader->Root(), names, stored); FAILED(hr)) {
    throw CommandError("cannot read '" + inner + "' in '" + packageText +
                       "': " + StorageErrorText(hr));
  }
  if (!WriteToStandardOutput(stored)) throw StandardOutputFailure();
  return 0;
}

// The handler's page for a package it cannot check names no cause: the tool
// opens the package itself to find it, so that a package is said to be held
// by another program only when that is what kept it shut.
std::string WhyThePackageWasRefused(const fs::path& package) {
  const std::string packageText = DisplayPath(package);
  std::string error;
  const std::unique_ptr<PackageReader> reader = PackageReader::Open(package, error);
  if (!reader) return "cannot open '" + packageText + "': " + error;
  const std::string& problem = reader->SettingsProblem();
  return "'" + packageText + "' is not a package" + (problem.empty() ? "" : ": " + problem);
}

std::string PageMessage(unsigned id, const std::string& inner, const fs::path& packagePath) {
  const std::string package = DisplayPath(packagePath);
  switch (id) {
    case 204:
      return "'" + package + "' has no start file";
    case 205:
      return "no valid password was given for '" + package + "'";
    case 206:
      return WhyThePackageWasRefused(packagePath);
    case 210:
      return "no stream '" + inner + "' in '" + package + "'";
    case 211:
      return "cannot open the stream '" + inner + "' in '" + package + "'";
    case 212:
      return "cannot read the stream '" + inner + "' in '" + package + "'";
    case 213:
      return "no sub-storage on the way to '" + inner + "' in '" + package + "'";
    case 214:
      return "cannot open '" + package + "' or a sub-storage on the way to '" + inner + "'";
    case 215:
      return "'" + inner + "' names no stream";
    case 216:
      return "cannot open '" + package + "': no such file";
    default:
      return "the handler answered with error page " + std::to_string(id) + " for '" + inner +
             "' in '" + package + "'";
  }
}

}  // namespace

int RunCat(int argc, char** argv) {
  const char* passwordFile = nullptr;
  bool raw = false;
  const CommandOption options[] = {
      {"--password-file", "--password-file needs a file",
       [&](const char* value) { passwordFile = value; }},
      {"--raw", nullptr, [&](const char*) { raw = true; }},
  };
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "cat", .options = options}, argc, argv, kUsage);
  if (!operands) return 0;
  if (operands->size() != 2)
    throw CommandError("name a package and a stream in it (see 'ambrel cat --help')");

  const fs::path package = PathFromArgument((*operands)[0]);
  const std::string packageText = DisplayPath(package);
  std::string inner = (*operands)[1];
  for (char& c : inner) {
    if (c == '\\') c = '/';
  }
  if (inner.find('?') != std::string::npos) {
    throw CommandError("the stream '" + inner + "' cannot be served: a URL's path ends at '?'");
  }

  std::error_code code;
  const fs::file_status status = fs::status(package, code);
  if (!fs::exists(status)) throw CommandError("cannot open '" + packageText + "': no such file");
  if (!fs::is_regular_file(status)) throw CommandError("'" + packageText + "' is not a file");
  if (raw) return CatStoredBytes(package, InnerPathNames(inner), inner, passwordFile);
  const std::vector<std::u16string> names = WithoutEmptyNames(InnerPathNames(inner));
  if (names.empty()) throw CommandError("name a stream inside the package, such as index.htm");
  if (!IsPackageName(package.filename().generic_u16string())) {
    throw CommandError(
        "'" + packageText +
        "' is not named as a package: its name must end in .amb, .qzv, .wlr, .dbx or .jxp");
  }
  while (!inner.empty() && inner.front() == '/') inner.erase(0, 1);
  const std::optional<std::string> streamUrl = PackageStreamUrl(package, inner);
  if (!streamUrl) {
    throw CommandError("a folder in the path of '" + packageText +
                       "' holds a '.', which a URL cannot carry before the package's name; run the "
                       "command from the package's folder");
  }

  std::string url = *streamUrl;
  CatPolicy::Mode mode = CatPolicy::Mode::kTerminal;
  std::string fromFile;
  if (passwordFile != nullptr) {
    std::string password;
    std::string error;
    if (!ReadPasswordFile(PathFromArgument(passwordFile), password, error))
      throw CommandError(error);
    // The query carries the password as the browser would; one holding '&'
    // cannot ride there and reaches the handler through the prompt instead.
    if (QueryCanCarry(password)) {
      url += "?ambpswd=" + PasswordQueryValue(password);
      mode = CatPolicy::Mode::kRefuse;
    } else {
      fromFile = NarrowPassword(password);
      mode = CatPolicy::Mode::kFromFile;
    }
    Scrub(password);
  }
  CatPolicy policy(mode, std::move(fromFile));
  Scrub(fromFile);

  // The body stays where the request decoded it: a long stream is held once.
  const FetchedInPlace fetched = FetchInPlace(url, policy);
  Scrub(url);

  if (FAILED(fetched.startResult)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(fetched.startResult));
    throw CommandError("the request for '" + inner + "' failed (" + text + ")");
  }
  if (policy.Refused()) {
    throw CommandError(
        passwordFile != nullptr
            ? "the password in '" + std::string(passwordFile) + "' is not the password of '" +
                  packageText + "'"
            : "the password of '" + packageText +
                  "' was not given (use --password-file FILE, or type it at the prompt)");
  }
  if (const std::optional<unsigned> page = ErrorPageOf(fetched.body.bytes)) {
    if (!StreamHolds(package, names, fetched.body.bytes))
      throw CommandError(PageMessage(*page, inner, package));
  }

  if (!WriteToStandardOutput(fetched.body.bytes)) throw StandardOutputFailure();
  return 0;
}
