#include "tools/ambrel/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/utf8.h"
#include "tools/ambrel/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/unique_fd.h"
#endif

namespace {

#ifdef _WIN32
std::string LastErrorText() {
  const DWORD error = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    message = Utf8FromText16(reinterpret_cast<const char16_t*>(text));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) message = "system error " + std::to_string(error);
  return message;
}
#endif

}  // namespace

fs::path PathFromArgument(std::string_view argument) {
#ifdef _WIN32
  return fs::path(Text16FromUtf8(argument));
#else
  return fs::path(std::string(argument));
#endif
}

std::string DisplayPath(const fs::path& path) {
#ifdef _WIN32
  return Utf8FromText16(path.u16string().c_str());
#else
  return path.string();
#endif
}

std::string QuotedPath(const fs::path& path) {
  // Built piece by piece: "'" + text draws a false -Wrestrict from GCC 12.
  std::string quoted(1, '\'');
  quoted += DisplayPath(path);
  quoted += '\'';
  return quoted;
}

std::string GenericDisplayPath(const fs::path& path) {
#ifdef _WIN32
  return Utf8FromText16(path.generic_u16string().c_str());
#else
  return path.generic_string();
#endif
}

std::u16string Text16OfPath(const fs::path& path) {
#ifdef _WIN32
  return path.u16string();
#else
  return Text16FromUtf8(path.string());
#endif
}

fs::path PathComponentOf(std::u16string_view name) {
#ifdef _WIN32
  return fs::path(std::u16string(name));
#else
  return fs::path(Utf8FromText16(std::u16string(name).c_str()));
#endif
}

bool ElementNameOf(const fs::path& fileName, std::u16string& name) {
#ifdef _WIN32
  name = fileName.u16string();
  return true;
#else
  const std::string bytes = fileName.string();
  name = Text16FromUtf8(bytes);
  return platform::IsUtf8(bytes);
#endif
}

#ifdef _WIN32
std::optional<FileIdentity> IdentityOf(const fs::path&) { return FileIdentity{}; }

bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error,
                   const std::optional<FileIdentity>&) {
  std::error_code code;
  if (!fs::is_regular_file(fs::symlink_status(path, code))) {
    error = code ? code.message() : "it is not a regular file";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    error = "read error";
    return false;
  }
  return true;
}
#else
namespace {

FileIdentity IdentityOfStat(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool ReadAll(int fd, std::vector<std::uint8_t>& bytes, std::uint64_t sizeHint) {
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(sizeHint));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return IdentityOfStat(info);
}

// Opened without waiting (O_NONBLOCK: a FIFO put in the file's place has no
// writer to wait for) and without following a link in the last name.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Reads what `fd` (opened with kReadFlags, -1 when that failed) holds, once
// fstat shows it is a regular file and, when `expected` is given, that file.
bool ReadCheckedFile(platform::UniqueFd file, std::vector<std::uint8_t>& bytes, std::string& error,
                     const std::optional<FileIdentity>& expected) {
  if (!file) {
    error =
        errno == ELOOP ? "it is a symbolic link, and links are not followed" : std::strerror(errno);
    return false;
  }
  struct stat held;
  if (fstat(file.Get(), &held) != 0) {
    error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(held.st_mode)) {
    error = "it is not a regular file";
    return false;
  }
  if (expected && IdentityOfStat(held) != *expected) {
    error = "it was replaced by another file while the package was being written";
    return false;
  }
  const int flags = fcntl(file.Get(), F_GETFL);
  if (flags < 0 || fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !ReadAll(file.Get(), bytes, static_cast<std::uint64_t>(held.st_size))) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error,
                   const std::optional<FileIdentity>& expected) {
  return ReadCheckedFile(platform::UniqueFd{open(path.c_str(), kReadFlags)}, bytes, error,
                         expected);
}
#endif

#ifdef _WIN32
namespace {

bool WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes, std::string& error) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = LastErrorText();
    return false;
  }
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 24));
    DWORD done = 0;
    written = WriteFile(file, bytes.data() + at, chunk, &done, nullptr) != 0 && done != 0;
    at += done;
  }
  if (!written) error = LastErrorText();
  if (!CloseHandle(file) && written) {
    written = false;
    error = LastErrorText();
  }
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
  if (fs::create_directory(state_->root / relative, code)) return true;
  error = code ? code.message() : "something is in the way";
  return false;
}

bool FolderBeneath::WriteNewFile(const fs::path& relative, std::span<const std::uint8_t> bytes,
                                 std::string& error) {
  return ::WriteNewFile(state_->root / relative, bytes, error);
}

bool FolderBeneath::MoveInto(const fs::path& from, const fs::path& to, bool replace,
                             std::string& error) {
  const fs::path source = state_->root / from;
  const fs::path target = state_->root / to;
  if (MoveFileExW(source.c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    return true;
  }
  error = LastErrorText();
  return false;
}

void FolderBeneath::Remove(const fs::path& relative) {
  std::error_code ignored;
  fs::remove(state_->root / relative, ignored);
}

bool FolderBeneath::ReadFile(const fs::path& relative, std::vector<std::uint8_t>& bytes,
                             std::string& error, const std::optional<FileIdentity>& expected) {
  return ReadWholeFile(state_->root / relative, bytes, error, expected);
}

bool FolderBeneath::Exists(const fs::path& relative) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(state_->root / relative, ignored));
}
#else
namespace {

// The folder `relative` names beneath `root`, opened one name at a time
// without following a link, so that no folder on the way swapped for a link
// can lead elsewhere. "." and ".." are refused: every name is a step down.
platform::UniqueFd OpenFolderBeneath(int root, const fs::path& relative) {
  platform::UniqueFd at{fcntl(root, F_DUPFD_CLOEXEC, 0)};
  for (const fs::path& part : relative) {
    if (!at) break;
    const std::string name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == ".." || name == "/") {
      errno = EINVAL;
      return platform::UniqueFd{};
    }
    at = platform::UniqueFd{
        openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  }
  return at;
}

std::string ErrorText() {
  return errno == ELOOP || errno == ENOTDIR
             ? "a folder on the way is not a folder (a symbolic link is never followed)"
             : std::strerror(errno);
}

}  // namespace

struct FolderBeneath::State {
  platform::UniqueFd root;

  // The folder that holds `relative`, and the name within it.
  platform::UniqueFd Parent(const fs::path& relative, std::string& name) const {
    name = relative.filename().string();
    return OpenFolderBeneath(root.Get(), relative.parent_path());
  }
};

std::unique_ptr<FolderBeneath> FolderBeneath::Open(const fs::path& root, std::string& error) {
  // The root is the folder the user named, and a link there is the user's
  // own choice: it alone is followed.
  platform::UniqueFd fd{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) {
    error = std::strerror(errno);
    return nullptr;
  }
  auto folder = std::unique_ptr<FolderBeneath>(new FolderBeneath);
  folder->state_->root = std::move(fd);
  return folder;
}

bool FolderBeneath::MakeFolder(const fs::path& relative, std::string& error) {
  std::string name;
  const platform::UniqueFd parent = state_->Parent(relative, name);
  if (!parent || mkdirat(parent.Get(), name.c_str(), 0777) != 0) {
    error = errno == EEXIST ? "something is in the way" : ErrorText();
    return false;
  }
  return true;
}

bool FolderBeneath::WriteNewFile(const fs::path& relative, std::span<const std::uint8_t> bytes,
                                 std::string& error) {
  std::string name;
  const platform::UniqueFd parent = state_->Parent(relative, name);
  if (!parent) {
    error = ErrorText();
    return false;
  }
  platform::UniqueFd file{openat(parent.Get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const ssize_t done = write(file.Get(), bytes.data() + at, bytes.size() - at);
    if (done < 0 && errno == EINTR) continue;
    written = done > 0;
    if (written) at += static_cast<std::size_t>(done);
  }
  if (!written) error = std::strerror(errno);
  if (close(file.Release()) != 0 && written) {
    written = false;
    error = std::strerror(errno);
  }
  if (!written) unlinkat(parent.Get(), name.c_str(), 0);
  return written;
}

bool FolderBeneath::MoveInto(const fs::path& from, const fs::path& to, bool replace,
                             std::string& error) {
  std::string fromName;
  std::string toName;
  const platform::UniqueFd source = state_->Parent(from, fromName);
  const platform::UniqueFd target = state_->Parent(to, toName);
  if (!source || !target) {
    error = ErrorText();
    return false;
  }
  const auto fail = [&] {
    error = std::strerror(errno);
    return false;
  };
  // A link at the target is replaced, not followed: rename never follows.
  if (replace) {
    return renameat(source.Get(), fromName.c_str(), target.Get(), toName.c_str()) == 0 || fail();
  }
  if (renameat2(source.Get(), fromName.c_str(), target.Get(), toName.c_str(), RENAME_NOREPLACE) ==
      0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return fail();
  // A file system without RENAME_NOREPLACE: a hard link fails as wanted when
  // the name is taken.
  if (linkat(source.Get(), fromName.c_str(), target.Get(), toName.c_str(), 0) != 0) return fail();
  unlinkat(source.Get(), fromName.c_str(), 0);
  return true;
}

void FolderBeneath::Remove(const fs::path& relative) {
  std::string name;
  const platform::UniqueFd parent = state_->Parent(relative, name);
  if (!parent) return;
  if (unlinkat(parent.Get(), name.c_str(), 0) != 0 && errno == EISDIR) {
    unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR);
  }
}

bool FolderBeneath::ReadFile(const fs::path& relative, std::vector<std::uint8_t>& bytes,
                             std::string& error, const std::optional<FileIdentity>& expected) {
  std::string name;
  const platform::UniqueFd parent = state_->Parent(relative, name);
  if (!parent) {
    error = ErrorText();
    return false;
  }
  return ReadCheckedFile(platform::UniqueFd{openat(parent.Get(), name.c_str(), kReadFlags)}, bytes,
                         error, expected);
}

bool FolderBeneath::Exists(const fs::path& relative) {
  std::string name;
  const platform::UniqueFd parent = state_->Parent(relative, name);
  struct stat info;
  return parent && fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}
#endif

FolderBeneath::FolderBeneath() : state_(std::make_unique<State>()) {}
FolderBeneath::~FolderBeneath() = default;

std::string SizeText(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}
