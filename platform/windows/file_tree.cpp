/*
 * Converts paths to and from UTF-8 and UTF-16, checks file names against Windows rules, and reads,
 * creates, moves and removes files below a root folder. FolderBeneath keeps the root and joins
 * each relative path to it before calling the shared helpers. Reads all go through the free
 * ReadFileInPieces, and new files through WriteFileAt, which deletes what it created when filling
 * it fails. Most failures are reported as false or null with a text in `error`.
 */
#include "platform/file_tree.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/utf8.h"

namespace platform {

namespace {

// Must run right after the call that failed, since another system call may replace the last error.
std::string LastErrorText() {
  const DWORD error = GetLastError();
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in `text`, hence the cast
  // and the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed for
  // placeholders such as %1.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    message = Utf8FromUtf16(reinterpret_cast<const char16_t*>(text));
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) message = "system error " + std::to_string(error);
  return message;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, alone or before an extension.
bool IsReservedDeviceName(std::u16string_view name) {
  // Cut at the first dot, not the last, so "nul.tar.gz" is tested as "nul"; without a dot the
  // whole name is the stem.
  const std::u16string_view stem = name.substr(0, name.find(u'.'));
  std::u16string upper;
  for (const char16_t c : stem) upper.push_back(c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c);
  while (!upper.empty() && upper.back() == u' ') upper.pop_back();
  static constexpr std::array<std::u16string_view, 4> kPlain = {u"CON", u"PRN", u"AUX", u"NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  // COM1 matches here, while COM0 and COM10 do not.
  return upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT")) &&
         upper[3] >= u'1' && upper[3] <= u'9';
}

}  // namespace

bool FileNamesAreBytes() { return false; }

fs::path PathOfUtf8(std::string_view text) { return fs::path(Utf16FromUtf8(text)); }

std::string Utf8OfPath(const fs::path& path) { return Utf8FromUtf16(path.u16string()); }

std::string GenericUtf8OfPath(const fs::path& path) {
  return Utf8FromUtf16(path.generic_u16string());
}

std::u16string Utf16OfPath(const fs::path& path) { return path.u16string(); }

fs::path PathOfUtf16(std::u16string_view name) { return fs::path(std::u16string(name)); }

bool Utf16OfFileName(const fs::path& fileName, std::u16string& name) {
  name = fileName.u16string();
  return true;
}

// An empty result means that none of these rules is broken; otherwise the text gives the reason.
std::string FileNameProblem(std::u16string_view name) {
  if (name.find_first_of(u":*?\"<>|") != std::u16string_view::npos)
    return "it holds one of : * ? \" < > |, which Windows file names cannot hold";
  if (!name.empty() && (name.back() == u'.' || name.back() == u' '))
    return "it ends in a dot or a space, which Windows drops from file names";
  if (IsReservedDeviceName(name)) return "it is the name of a Windows device";
  return {};
}

std::optional<FileIdentity> IdentityOf(const fs::path&) { return FileIdentity{}; }

// The span given to `consume` is valid only during that call, because the next piece overwrites
// the same buffer. When `consume` returns false, reading stops and `error` stays empty unless the
// consumer set it. `pieceBytes` must not be 0, or no content would be read.
bool ReadFileInPieces(const fs::path& path, std::size_t pieceBytes, const FilePieces& consume,
                      std::string& error, const std::optional<FileIdentity>&) {
  error.clear();
  std::error_code code;
  // symlink_status looks at a link itself, not at its target, so symbolic links are refused.
  if (!fs::is_regular_file(fs::symlink_status(path, code))) {
    error = code ? code.message() : "it is not a regular file";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  const auto piece = std::make_unique_for_overwrite<char[]>(pieceBytes);
  std::uint64_t read = 0;
  while (file) {
    file.read(piece.get(), static_cast<std::streamsize>(pieceBytes));
    // The last read usually falls short and sets the stream's fail state, yet its bytes still
    // count: 150 bytes in pieces of 64 arrive as 64, 64 and 22.
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    read += got;
    if (!consume({reinterpret_cast<const std::uint8_t*>(piece.get()), got})) return false;
  }
  // Reaching the end sets only the eof and fail bits; bad means a real read error.
  if (file.bad()) {
    error = "read error";
    return false;
  }
  // A file written to meanwhile gave a mix of its versions, or a part.
  if (fs::file_size(path, code) != read || code) {
    error = "it changed while it was read";
    return false;
  }
  return true;
}

// After a failure `bytes` can hold the pieces that came before it, so the result must be checked
// first.
bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error,
                   const std::optional<FileIdentity>& expected) {
  bytes.clear();
  return ReadFileInPieces(
      path, std::size_t{1} << 16,
      [&](std::span<const std::uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      },
      error, expected);
}

namespace {

// Creates the file at `path` and fills it with what `produce` appends; `taken`
// (when given) says whether it failed because something is there already.
bool WriteFileAt(const fs::path& path,
                 const std::function<bool(const FolderBeneath::FileAppend&)>& produce,
                 std::string& error, bool* taken = nullptr) {
  error.clear();
  // CREATE_NEW makes the test for an existing file and the creation one step, and a share mode of
  // 0 keeps others from opening the file until it is closed.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD cause = GetLastError();
    // Written only when creation fails, so the caller must set it to false beforehand.
    if (taken != nullptr) *taken = cause == ERROR_FILE_EXISTS || cause == ERROR_ALREADY_EXISTS;
    error = LastErrorText();
    return false;
  }
  const auto append = [&](std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      // WriteFile takes a 32-bit count, so large spans go out in chunks of at most 16 MiB: 40 MiB
      // becomes 16, 16 and 8.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 24));
      DWORD done = 0;
      // A write that delivers nothing counts as failed, since `at` would never advance.
      if (WriteFile(file, bytes.data() + at, chunk, &done, nullptr) == 0 || done == 0) {
        error = LastErrorText();
        return false;
      }
      at += done;
    }
    return true;
  };
  bool written = produce(append);
  // The handle is closed in either case, but a close error is reported only if no earlier failure
  // has set the result.
  if (!CloseHandle(file) && written) {
    written = false;
    error = LastErrorText();
  }
  // Deleting has to wait for the close, as the handle does not share delete access. A file that
  // was there before never gets this far, because CREATE_NEW failed on it.
  if (!written) DeleteFileW(path.c_str());
  return written;
}

}  // namespace

struct FolderBeneath::State {
  fs::path root;
};

std::unique_ptr<FolderBeneath> FolderBeneath::Open(const fs::path& root, std::string& error) {
  std::error_code code;
  if (!fs::is_directory(fs::status(root, code))) {
    error = code ? code.message() : "it is not a folder";
    return nullptr;
  }
  auto folder = std::unique_ptr<FolderBeneath>(new FolderBeneath);
  folder->state_->root = root;
  return folder;
}

bool FolderBeneath::MakeFolder(const fs::path& relative, std::string& error) {
  std::error_code code;
  // Makes one level only, so the parent must exist. For a folder that is already there the call
  // returns false with `code` clear, which is why that case has its own text.
  if (fs::create_directory(state_->root / relative, code)) return true;
  error = code ? code.message() : "something is in the way";
  return false;
}

bool FolderBeneath::WriteNewFile(const fs::path& relative, std::span<const std::uint8_t> bytes,
                                 std::string& error) {
  return WriteNewFile(
      relative, [&](const FileAppend& append) { return append(bytes); }, error);
}

bool FolderBeneath::WriteNewFile(const fs::path& relative,
                                 const std::function<bool(const FileAppend&)>& produce,
                                 std::string& error) {
  return WriteFileAt(state_->root / relative, produce, error);
}

bool FolderBeneath::WriteNewFileUnderFreeName(const std::function<fs::path()>& nextName,
                                              const std::function<bool(const FileAppend&)>& produce,
                                              fs::path& made, std::string& error) {
  constexpr int kTries = 256;
  // Only a taken name leads to another try; any other failure would meet the next name too.
  // `nextName` should give a new name on each call, and on success `made` holds the one used.
  for (int tried = 0; tried < kTries; ++tried) {
    made = nextName();
    bool taken = false;
    if (WriteFileAt(state_->root / made, produce, error, &taken)) return true;
    if (!taken) return false;
  }
  error = "every name tried is taken";
  return false;
}

bool FolderBeneath::MoveInto(const fs::path& from, const fs::path& to, bool replace,
                             std::string& error) {
  const fs::path source = state_->root / from;
  const fs::path target = state_->root / to;
  // Without the replace flag an existing target makes the move fail. Copying is not allowed
  // either, so a move to another volume fails.
  if (MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return true;
  }
  error = LastErrorText();
  return false;
}

void FolderBeneath::Remove(const fs::path& relative) {
  std::error_code ignored;
  // A missing file or a failed removal goes unreported; a folder is removed only when empty.
  fs::remove(state_->root / relative, ignored);
}

bool FolderBeneath::ReadFile(const fs::path& relative, std::vector<std::uint8_t>& bytes,
                             std::string& error, const std::optional<FileIdentity>& expected) {
  return ReadWholeFile(state_->root / relative, bytes, error, expected);
}

bool FolderBeneath::ReadFileInPieces(const fs::path& relative, std::size_t pieceBytes,
                                     const FilePieces& consume, std::string& error,
                                     const std::optional<FileIdentity>& expected) {
  // The qualification is needed: the plain name would find this member and call itself without
  // end.
  return platform::ReadFileInPieces(state_->root / relative, pieceBytes, consume, error, expected);
}

bool FolderBeneath::Exists(const fs::path& relative) {
  std::error_code ignored;
  // A link whose target is gone still counts as existing, since the link itself occupies the name.
  return fs::exists(fs::symlink_status(state_->root / relative, ignored));
}
std::unique_ptr<FolderBeneath> FolderBeneath::OpenFolder(const fs::path& relative,
                                                         std::string& error) {
  return Open(state_->root / relative, error);
}

FolderBeneath::FolderBeneath() : state_(std::make_unique<State>()) {}
FolderBeneath::~FolderBeneath() = default;

}  // namespace platform
