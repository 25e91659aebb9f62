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

#include "unique_fd.h"

namespace platform {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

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
  while (const dirent* entry = readdir(dir.get())) {
    if (MatchesPattern(pattern, entry->d_name)) return true;
  }
  return false;
}

UniqueFd OpenFileForReading(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file{fd};
  struct stat info;
  if (!file || fstat(file.Get(), &info) != 0 || S_ISDIR(info.st_mode)) return UniqueFd{};
  return file;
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

bool FileHandle::OpenForSharedRead(const char* name) {
  Close();
  if (name == nullptr) return false;
  UniqueFd file = OpenFileForReading(NativePath(name));
  if (!file) return false;
  state_->fileName = name;
  state_->file = std::move(file);
  return true;
}

void FileHandle::Close() { *state_ = State{}; }

bool FileHandle::IsOpen() const { return static_cast<bool>(state_->file); }

const char* FileHandle::FileName() const { return IsOpen() ? state_->fileName.c_str() : nullptr; }

std::uint32_t FileHandle::SizeLow() const {
  struct stat info;
  if (!IsOpen() || fstat(state_->file.Get(), &info) != 0) return kUnknownFileSize;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(info.st_size) & 0xFFFFFFFFu);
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
