// `ambrel pack SRC_DIR PACKAGE [--version TEXT] [--start FILE]
// [--password-file FILE] [--encode none|scramble|compress|both]`: the files
// under SRC_DIR written as a package, folders as sub-storages, each file a
// content stream encoded as --encode asks, with a settings stream.
//
// The whole tree is checked before anything is written. The package is
// written by the storage builder, which writes a temporary file beside
// PACKAGE and moves it into place only at Commit: a failure on the way leaves
// PACKAGE as it was.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handler/request_dispatch.h"
#include "package/package_writer.h"
#include "platform/storage.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/interrupt.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/progress.h"
#include "tools/ambrel/text.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel pack SRC_DIR PACKAGE [--version TEXT] [--start FILE]\n"
    "                   [--password-file FILE] [--encode none|scramble|compress|both]\n"
    "\n"
    "Writes the files under SRC_DIR into the package PACKAGE (whose name ends in\n"
    ".amb, .qzv, .wlr, .dbx or .jxp), folders as sub-storages.\n"
    "  --version TEXT        the package's version, a decimal number (default 1.9);\n"
    "                        below 1.4 every stream is scrambled and compressed\n"
    "  --start FILE          the document shown when a URL names none, a file under\n"
    "                        SRC_DIR ('/'-separated; default index.htm or index.html\n"
    "                        when SRC_DIR has one)\n"
    "  --password-file FILE  require the password on the first line of FILE\n"
    "  --encode HOW          how each stream is stored (default both)\n"
    "Symbolic links and special files are skipped, with a message. Names that a\n"
    "compound file cannot hold (longer than 31 characters, or with '/', '\\', ':'\n"
    "or '!') are refused, and then nothing is written.\n";

constexpr std::uint64_t kLargestFile = 0x7FFFFFFF;

void Note(const std::string& message) {
  std::fprintf(stderr, "ambrel pack: %s\n", message.c_str());
}

struct SourceNode {
  fs::path path;
  fs::path relativePath;  // below SRC_DIR
  std::u16string name;
  std::string relative;  // '/'-separated, for messages
  bool isFolder = false;
  std::uint64_t size = 0;
  std::optional<FileIdentity> identity;  // the file the walk looked at
  std::vector<SourceNode> children;
};

struct Collector {
  fs::path package;  // skipped when met in the tree
  std::string problem;
  std::size_t files = 0;
  std::uint64_t bytes = 0;

  bool Fail(std::string message) {
    problem = std::move(message);
    return false;
  }

  bool IsThePackage(const fs::path& path) const {
    std::error_code code;
    return fs::exists(package, code) && fs::equivalent(path, package, code);
  }

  bool Collect(SourceNode& folder, bool atRoot) {
    std::error_code code;
    fs::directory_iterator entries(folder.path, code);
    if (code)
      return Fail("cannot read the folder '" + DisplayPath(folder.path) + "': " + code.message());
    for (; entries != fs::directory_iterator(); entries.increment(code)) {
      const fs::path path = entries->path();
      SourceNode node;
      node.path = path;
      node.relativePath = folder.relativePath / path.filename();
      const bool storable = ElementNameOf(path.filename(), node.name);
      node.relative =
          (folder.relative.empty() ? "" : folder.relative + "/") + DisplayPath(path.filename());
      const std::string shown = "'" + node.relative + "'";
      const fs::file_status status = fs::symlink_status(path, code);
      if (code) return Fail("cannot look at " + shown + ": " + code.message());
      if (fs::is_symlink(status)) {
        Note("skipping " + shown + ": it is a symbolic link, and links are not followed");
        continue;
      }
      if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
        Note("skipping " + shown + ": it is neither a file nor a folder");
        continue;
      }
      if (fs::is_regular_file(status) && IsThePackage(path)) {
        Note("skipping " + shown + ": it is the package being written");
        continue;
      }
      if (!storable) return Fail("cannot pack " + shown + ": its name is not UTF-8");
      if (const std::string why = PackNameProblem(node.name); !why.empty()) {
        return Fail("cannot pack " + shown + ": " + why);
      }
      if (atRoot && SameElementName(node.name, kSettingsStreamName)) {
        return Fail("cannot pack " + shown +
                    ": the package's settings stream has that name at the top of the package");
      }
      if (fs::is_directory(status)) {
        node.isFolder = true;
        if (!Collect(node, false)) return false;
      } else {
        node.size = fs::file_size(path, code);
        if (code) return Fail("cannot read " + shown + ": " + code.message());
        node.identity = IdentityOf(path);
        if (!node.identity) return Fail("cannot look at " + shown);
        if (node.size > kLargestFile) return Fail("cannot pack " + shown + ": it is 2 GB or more");
        ++files;
        bytes += node.size;
      }
      folder.children.push_back(std::move(node));
    }
    if (code)
      return Fail("cannot read the folder '" + DisplayPath(folder.path) + "': " + code.message());
    std::sort(
        folder.children.begin(), folder.children.end(),
        [](const SourceNode& a, const SourceNode& b) { return ElementNameLess(a.name, b.name); });
    for (std::size_t i = 1; i < folder.children.size(); ++i) {
      if (SameElementName(folder.children[i - 1].name, folder.children[i].name)) {
        return Fail("cannot pack both '" + folder.children[i - 1].relative + "' and '" +
                    folder.children[i].relative +
                    "': a compound file does not tell names apart by letter case");
      }
    }
    return true;
  }
};

// The start file's stored path ('/'-separated, in the names of the tree),
// found in any ASCII letter case as the handler finds it; empty when the
// tree has no such file.
std::u16string FindStartFile(const SourceNode& root, std::string_view given) {
  std::string text(given);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const SourceNode* at = &root;
  std::u16string stored;
  std::u16string_view rest;
  const std::u16string wide = Text16FromUtf8(text);
  rest = wide;
  while (!rest.empty()) {
    const std::size_t slash = rest.find(u'/');
    const std::u16string_view name = rest.substr(0, slash);
    rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
    if (name.empty() || name == u".") continue;
    if (at == nullptr || !at->isFolder) return {};
    const SourceNode* next = nullptr;
    for (const SourceNode& child : at->children) {
      if (SameElementName(child.name, name)) next = &child;
    }
    if (next == nullptr) return {};
    stored += (stored.empty() ? u"" : u"/") + next->name;
    at = next;
  }
  return at != &root && !at->isFolder ? stored : std::u16string();
}

bool ParseEncoding(std::string_view text, StreamEncoding& encoding) {
  if (text == "none") {
    encoding = StreamEncoding::None;
  } else if (text == "scramble") {
    encoding = StreamEncoding::Scramble;
  } else if (text == "compress") {
    encoding = StreamEncoding::Compress;
  } else if (text == "both") {
    encoding = StreamEncoding::Both;
  } else {
    return false;
  }
  return true;
}

// A decimal number: digits, with dots between runs of digits.
bool IsVersionText(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && i > 0 && text[i - 1] == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

class Packer {
 public:
  // Stops at the next file once `interrupted` is set.
  Packer(double version, StreamEncoding encoding, ProgressBar& progress,
         const volatile std::sig_atomic_t* interrupted)
      : version_(version), encoding_(encoding), progress_(progress), interrupted_(interrupted) {}

  std::string problem;
  std::uint64_t written = 0;

  // Every file is read through `source`: no folder on the way swapped for a
  // link since the walk can lead the read outside SRC_DIR.
  bool WriteFolder(platform::StorageBuilder& builder, FolderBeneath& source,
                   const SourceNode& folder) {
    static constexpr std::uint8_t kNoBytes = 0;
    for (const SourceNode& node : folder.children) {
      if (node.isFolder) continue;
      if (*interrupted_) return Fail("interrupted");
      progress_.Begin(node.relative);
      std::vector<std::uint8_t> plain;
      std::string error;
      if (!source.ReadFile(node.relativePath, plain, error, node.identity)) {
        return Fail("cannot read '" + node.relative + "': " + error);
      }
      if (plain.size() > kLargestFile)
        return Fail("cannot pack '" + node.relative + "': it is 2 GB or more");
      const std::vector<std::uint8_t> stored = EncodeContentStream(version_, plain, encoding_);
      const HRESULT hr = builder.WriteStream(
          node.name.c_str(), stored.empty() ? &kNoBytes : stored.data(), stored.size());
      if (FAILED(hr)) return FailWith(node, hr);
      written += stored.size();
      progress_.Advance(plain.size());
    }
    for (const SourceNode& node : folder.children) {
      if (!node.isFolder) continue;
      std::unique_ptr<platform::StorageBuilder> child;
      const HRESULT hr = builder.CreateStorage(node.name.c_str(), child);
      if (FAILED(hr)) return FailWith(node, hr);
      if (!WriteFolder(*child, source, node)) return false;
    }
    return true;
  }

 private:
  bool Fail(std::string message) {
    problem = std::move(message);
    return false;
  }
  bool FailWith(const SourceNode& node, HRESULT hr) {
    if (hr == STG_E_FILEALREADYEXISTS) {
      return Fail("cannot pack '" + node.relative +
                  "': another name in its folder is the same to a compound file, which does not "
                  "tell names apart by letter case");
    }
    return Fail("cannot write '" + node.relative + "' into the package: " + StorageErrorText(hr));
  }

  double version_;
  StreamEncoding encoding_;
  ProgressBar& progress_;
  const volatile std::sig_atomic_t* interrupted_;
};

}  // namespace

int RunPack(int argc, char** argv) {
  std::vector<const char*> operands;
  std::string versionText = "1.9";
  const char* start = nullptr;
  const char* passwordFile = nullptr;
  StreamEncoding encoding = StreamEncoding::Both;
  bool encodingGiven = false;
  const CommandOption table[] = {
      {"--version", "--version needs a version, such as 1.9",
       [&](const char* value) { versionText = value; }},
      {"--start", "--start needs a file", [&](const char* value) { start = value; }},
      {"--password-file", "--password-file needs a file",
       [&](const char* value) { passwordFile = value; }},
      {"--encode", "--encode takes none, scramble, compress or both",
       [&](const char* value) {
         if (!ParseEncoding(value, encoding))
           throw CommandError("--encode takes none, scramble, compress or both");
         encodingGiven = true;
       }},
  };
  const std::optional<std::vector<const char*>> given =
      ParseOrShowUsage({.command = "pack", .options = table}, argc, argv, kUsage);
  if (!given) return 0;
  operands = *given;
  if (operands.size() != 2) {
    throw CommandError(
        "name the source folder and the package to write (see 'ambrel pack --help')");
  }
  if (!IsVersionText(versionText)) {
    throw CommandError("--version takes a decimal number such as 1.9, not '" + versionText + "'");
  }
  const std::u16string version16 = Text16FromUtf8(versionText);
  const double version = PackageVersionNumber(version16);
  if (version < kFirstVersionWithHeader && encodingGiven && encoding != StreamEncoding::Both) {
    throw CommandError(
        "packages of versions below 1.4 scramble and compress every stream; --encode " +
        std::string(encoding == StreamEncoding::None       ? "none"
                    : encoding == StreamEncoding::Scramble ? "scramble"
                                                           : "compress") +
        " needs --version 1.4 or later");
  }

  const fs::path source = PathFromArgument(operands[0]);
  const fs::path package = PathFromArgument(operands[1]);
  const std::string sourceText = DisplayPath(source);
  const std::string packageText = DisplayPath(package);
  std::error_code code;
  if (!fs::is_directory(fs::status(source, code))) {
    throw CommandError("'" + sourceText + "' is not a folder");
  }
  if (!IsPackageName(package.filename().generic_u16string())) {
    throw CommandError(
        "'" + packageText +
        "' is not named as a package: its name must end in .amb, .qzv, .wlr, .dbx or .jxp");
  }
  if (fs::is_directory(fs::status(package, code))) {
    throw CommandError("'" + packageText + "' is a folder");
  }
  const fs::path packageFolder = fs::absolute(package, code).parent_path();
  if (!fs::is_directory(fs::status(packageFolder, code))) {
    throw CommandError("the folder '" + DisplayPath(packageFolder) +
                       "' of the package does not exist");
  }

  SettingsValues settings;
  settings.versionText = version16;
  if (passwordFile != nullptr) {
    std::string password;
    std::string error;
    if (!ReadPasswordFile(PathFromArgument(passwordFile), password, error))
      throw CommandError(error);
    const bool blankAround = password.front() == ' ' || password.front() == '\t' ||
                             password.back() == ' ' || password.back() == '\t';
    if (blankAround) {
      Scrub(password);
      throw CommandError("the password in '" + std::string(passwordFile) +
                         "' begins or ends with a blank, which the password prompt ignores");
    }
    settings.passwordRequired = true;
    settings.password = Text16FromUtf8(password);
    Scrub(password);
  }

  Collector collector;
  collector.package = package;
  SourceNode root;
  root.path = source;
  root.isFolder = true;
  if (!collector.Collect(root, true)) throw CommandError(collector.problem);

  if (start != nullptr) {
    settings.startFile = FindStartFile(root, start);
    if (settings.startFile.empty()) {
      throw CommandError("the start file '" + std::string(start) + "' is not a file under '" +
                         sourceText + "'");
    }
  } else {
    for (const char* candidate : {"index.htm", "index.html"}) {
      settings.startFile = FindStartFile(root, candidate);
      if (!settings.startFile.empty()) break;
    }
    if (settings.startFile.empty()) {
      Note(
          "note: no start file (no --start, and no index.htm or index.html at the top), so a "
          "URL that names no document shows an error page");
    }
  }

  ProgressBar progress("packing", collector.bytes);
  // Declared before the builder, whose temporary file goes when the builder
  // does: a signal from here on stops the packing and leaves PACKAGE alone.
  const InterruptCatcher interrupt;
  std::unique_ptr<platform::StorageFileBuilder> builder;
  HRESULT hr = platform::CreateStorageFile(Text16OfPath(package).c_str(), builder);
  if (FAILED(hr)) throw CommandError("cannot write '" + packageText + "': " + StorageErrorText(hr));
  const std::vector<std::uint8_t> settingsStream =
      EncodeSettingsStream(EncodeSettingsValues(settings));
  for (char16_t& c : settings.password) c = 0;
  hr = builder->WriteStream(std::u16string(kSettingsStreamName).c_str(), settingsStream.data(),
                            settingsStream.size());
  if (FAILED(hr)) throw CommandError("cannot write '" + packageText + "': " + StorageErrorText(hr));
  std::string error;
  const std::unique_ptr<FolderBeneath> sourceFolder = FolderBeneath::Open(source, error);
  if (!sourceFolder) throw CommandError("cannot read the folder '" + sourceText + "': " + error);
  Packer packer(version, encoding, progress, interrupt.Flag());
  const bool written = packer.WriteFolder(*builder, *sourceFolder, root);
  if (interrupt.Interrupted()) {
    throw CommandError("interrupted; '" + packageText + "' is left as it was",
                       interrupt.ExitStatus());
  }
  if (!written) throw CommandError(packer.problem);
  hr = builder->Commit();
  if (FAILED(hr)) throw CommandError("cannot write '" + packageText + "': " + StorageErrorText(hr));
  builder.reset();
  progress.Finish();

  const std::uint64_t packageSize = fs::file_size(package, code);
  std::printf("packed %zu file%s (%s) from '%s' into '%s' (%s)\n", collector.files,
              collector.files == 1 ? "" : "s", SizeText(collector.bytes).c_str(),
              sourceText.c_str(), packageText.c_str(), SizeText(code ? 0 : packageSize).c_str());
  return 0;
}
