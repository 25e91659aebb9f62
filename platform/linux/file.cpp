// Files named as the request path names them for Win32, with backslashes,
// looked up and read with POSIX calls.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique.h"

namespace platform {
namespace {

std::string NativePath(std::string_view path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

bool HasWildcard(std::string_view name) { return name.find_first_of("*?") != name.npos; }

// As a directory search matches: a pattern ending in ".*" also takes names
// without any extension ("*.*" is every name).
bool MatchesPattern(const std::string& pattern, const char* name) {
  if (fnmatch(pattern.c_str(), name, 0) == 0) return true;
  if (!pattern.ends_with(".*")) return false;
  const std::string withoutExtension = pattern.substr(0, pattern.size() - 2);
  return fnmatch(withoutExtension.c_str(), name, 0) == 0;
}

bool FolderHasMatch(const std::string& folder, const std::string& pattern) {
  const UniqueDir dir{opendir(folder.c_str())};
  if (!dir) return false;
  while (const dirent* entry = readdir(dir.Get())) {
    if (MatchesPattern(pattern, entry->d_name)) return true;
  }
  return false;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kind is decided from the name before anything is opened, and the
// descriptor is opened without waiting (O_NONBLOCK: a FIFO has no writer to
// wait for) and without taking a terminal (O_NOCTTY); fstat then confirms that
// what opened is the very file that was looked at, so a name swapped for a
// FIFO or a device in between is never read.
FileOpenResult OpenFileForReading(const std::string& path, UniqueFd& opened) {
  struct stat named;
  if (stat(path.c_str(), &named) != 0 || S_ISDIR(named.st_mode)) return FileOpenResult::kFailed;
  if (!S_ISREG(named.st_mode)) return FileOpenResult::kNotAFile;
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file{fd};
  struct stat held;
  if (!file || fstat(file.Get(), &held) != 0) return FileOpenResult::kFailed;
  if (!S_ISREG(held.st_mode)) return FileOpenResult::kNotAFile;
  if (!SameFile(named, held)) return FileOpenResult::kFailed;
  // Reads of the file itself block as reads of files do.
  const int flags = fcntl(file.Get(), F_GETFL);
  if (flags < 0 || fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return FileOpenResult::kFailed;
  }
  opened = std::move(file);
  return FileOpenResult::kOpened;
}

}  // namespace

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  const std::string native = NativePath(path);
  if (native.empty() || native.back() == '/') return false;
  const std::size_t slash = native.rfind('/');
  const std::string name = slash == native.npos ? native : native.substr(slash + 1);
  if (!HasWildcard(name)) {
    struct stat info;
    return stat(native.c_str(), &info) == 0;
  }
  const std::string folder = slash == native.npos ? "."
                             : slash == 0         ? "/"
                                                  : native.substr(0, slash);
  return FolderHasMatch(folder, name);
}

struct FileHandle::State {
  UniqueFd file;
  std::string fileName;
};

FileHandle::FileHandle() : state_(std::make_unique<State>()) {}
FileHandle::~FileHandle() = default;

FileOpenResult FileHandle::OpenForSharedRead(const char* name) {
  Close();
  if (name == nullptr) return FileOpenResult::kFailed;
  UniqueFd file;
  const FileOpenResult result = OpenFileForReading(NativePath(name), file);
  if (result != FileOpenResult::kOpened) return result;
  state_->fileName = name;
  state_->file = std::move(file);
  return result;
}

void FileHandle::Close() { *state_ = State{}; }

bool FileHandle::IsOpen() const { return static_cast<bool>(state_->file); }

const char* FileHandle::FileName() const { return IsOpen() ? state_->fileName.c_str() : nullptr; }

std::optional<std::uint64_t> FileHandle::Size() const {
  struct stat info;
  if (!IsOpen() || fstat(state_->file.Get(), &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool FileHandle::Read(void* buffer, DWORD count, DWORD* delivered) {
  if (delivered == nullptr) return false;
  *delivered = 0;
  if (!IsOpen()) return false;
  ssize_t n;
  do {
    n = read(state_->file.Get(), buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *delivered = static_cast<DWORD>(n);
  return true;
}

}  // namespace platform
