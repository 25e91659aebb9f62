#include "platform/file_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/unique.h"
#include "platform/utf8.h"

namespace platform {

bool FileNamesAreBytes() { return true; }

fs::path PathOfUtf8(std::string_view text) { return fs::path(std::string(text)); }

std::string Utf8OfPath(const fs::path& path) { return path.string(); }

std::string GenericUtf8OfPath(const fs::path& path) { return path.generic_string(); }

std::u16string Utf16OfPath(const fs::path& path) { return Utf16FromUtf8(path.string()); }

fs::path PathOfUtf16(std::u16string_view name) { return fs::path(Utf8FromUtf16(name)); }

bool Utf16OfFileName(const fs::path& fileName, std::u16string& name) {
  const std::string bytes = fileName.string();
  name = Utf16FromUtf8(bytes);
  return IsUtf8(bytes);
}

std::string FileNameProblem(std::u16string_view) { return {}; }

FileIdentity IdentityOfStatus(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

std::optional<FileIdentity> IdentityOfOpenFile(int descriptor) {
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return IdentityOfStatus(info);
}

std::optional<FileIdentity> IdentityOf(const fs::path& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return IdentityOfStatus(info);
}

namespace {

// Opened without waiting (O_NONBLOCK: a FIFO put in the file's place has no
// writer to wait for) and without following a link in the last name.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// What `file` (opened with kReadFlags, invalid when that failed) is, once
// fstat shows it is a regular file and, when `expected` is given, that file;
// it is then made to block again for reading. Nothing, with `error` saying
// why, otherwise.
std::optional<struct stat> CheckedForReading(const UniqueFd& file, std::string& error,
                                             const std::optional<FileIdentity>& expected) {
  error.clear();
  if (!file) {
    error =
        errno == ELOOP ? "it is a symbolic link, and links are not followed" : std::strerror(errno);
    return std::nullopt;
  }
  struct stat held;
  if (fstat(file.Get(), &held) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(held.st_mode)) {
    error = "it is not a regular file";
    return std::nullopt;
  }
  if (expected && !IdentityOfStatus(held).SameFile(*expected)) {
    error = "it was replaced by another file while the package was being written";
    return std::nullopt;
  }
  const int flags = fcntl(file.Get(), F_GETFL);
  if (flags < 0 || fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return held;
}

// Hands what a checked `file` holds to `consume` a piece at a time; `error`
// stays empty when `consume` ended the read.
bool ReadCheckedPieces(const UniqueFd& file, const struct stat& held, std::size_t pieceBytes,
                       const FilePieces& consume, std::string& error) {
  const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(pieceBytes);
  std::uint64_t read = 0;
  for (;;) {
    const ssize_t n = ::read(file.Get(), piece.get(), pieceBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    if (!consume({piece.get(), static_cast<std::size_t>(n)})) return false;
  }
  // A file written to meanwhile gave a mix of its versions, or a part.
  struct stat after;
  if (fstat(file.Get(), &after) != 0 || !(IdentityOfStatus(after) == IdentityOfStatus(held)) ||
      read != static_cast<std::uint64_t>(after.st_size)) {
    error = "it changed while it was read";
    return false;
  }
  return true;
}

bool ReadCheckedFile(UniqueFd file, std::size_t pieceBytes, const FilePieces& consume,
                     std::string& error, const std::optional<FileIdentity>& expected) {
  const std::optional<struct stat> held = CheckedForReading(file, error, expected);
  return held && ReadCheckedPieces(file, *held, pieceBytes, consume, error);
}

// The same, the whole file gathered into `bytes`.
bool ReadCheckedFile(UniqueFd file, std::vector<std::uint8_t>& bytes, std::string& error,
                     const std::optional<FileIdentity>& expected) {
  bytes.clear();
  const std::optional<struct stat> held = CheckedForReading(file, error, expected);
  if (!held) return false;
  bytes.reserve(static_cast<std::size_t>(held->st_size));
  return ReadCheckedPieces(
      file, *held, std::size_t{1} << 16,
      [&](std::span<const std::uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      },
      error);
}

}  // namespace

bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error,
                   const std::optional<FileIdentity>& expected) {
  return ReadCheckedFile(UniqueFd{open(path.c_str(), kReadFlags)}, bytes, error, expected);
}

bool ReadFileInPieces(const fs::path& path, std::size_t pieceBytes, const FilePieces& consume,
                      std::string& error, const std::optional<FileIdentity>& expected) {
  return ReadCheckedFile(UniqueFd{open(path.c_str(), kReadFlags)}, pieceBytes, consume, error,
                         expected);
}
namespace {

// The folder `relative` names beneath `root`, opened one name at a time
// without following a link, so that no folder on the way swapped for a link
// can lead elsewhere. "." and ".." are refused: every name is a step down.
UniqueFd OpenFolderBeneath(int root, const fs::path& relative) {
  UniqueFd at;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == ".." || name == "/") {
      errno = EINVAL;
      return UniqueFd{};
    }
    at = UniqueFd{openat(at ? at.Get() : root, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!at) return at;
  }
  return at ? std::move(at) : UniqueFd{fcntl(root, F_DUPFD_CLOEXEC, 0)};
}

std::string ErrorText() {
  return errno == ELOOP || errno == ENOTDIR
             ? "a folder on the way is not a folder (a symbolic link is never followed)"
             : std::strerror(errno);
}

}  // namespace

// The folder that holds a path beneath the root: for a name alone the root
// itself, borrowed, so that the name costs no walk.
struct ParentFolder {
  UniqueFd walked;
  int fd = -1;
  explicit operator bool() const { return fd >= 0; }
};

struct FolderBeneath::State {
  UniqueFd root;

  // The folder that holds `relative`, and the name within it.
  ParentFolder Parent(const fs::path& relative, std::string& name) const {
    name = relative.filename().string();
    const fs::path above = relative.parent_path();
    if (above.empty()) return ParentFolder{UniqueFd{}, root.Get()};
    ParentFolder parent{OpenFolderBeneath(root.Get(), above)};
    parent.fd = parent.walked.Get();
    return parent;
  }

  // Opens `relative` for reading, into `file` (invalid, with errno saying
  // why, when the open itself failed, for ReadCheckedFile to report); false,
  // with `error`, when a folder on the way cannot be walked.
  bool OpenForReading(const fs::path& relative, UniqueFd& file, std::string& error) const {
    std::string name;
    const ParentFolder parent = Parent(relative, name);
    if (!parent) {
      error = ErrorText();
      return false;
    }
    file = UniqueFd{openat(parent.fd, name.c_str(), kReadFlags)};
    return true;
  }
};

std::unique_ptr<FolderBeneath> FolderBeneath::Open(const fs::path& root, std::string& error) {
  // The root is the folder the user named, and a link there is the user's
  // own choice: it alone is followed.
  UniqueFd fd{open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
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
  const ParentFolder parent = state_->Parent(relative, name);
  if (!parent || mkdirat(parent.fd, name.c_str(), 0777) != 0) {
    error = errno == EEXIST ? "something is in the way" : ErrorText();
    return false;
  }
  return true;
}

bool FolderBeneath::WriteNewFile(const fs::path& relative, std::span<const std::uint8_t> bytes,
                                 std::string& error) {
  return WriteNewFile(
      relative, [&](const FileAppend& append) { return append(bytes); }, error);
}

namespace {

// Fills `file`, just made as `name` in the folder `parent`, with what
// `produce` appends; removes it when that fails.
bool FillNewFile(int parent, const std::string& name, UniqueFd file,
                 const std::function<bool(const FolderBeneath::FileAppend&)>& produce,
                 std::string& error) {
  const auto append = [&](std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t done = write(file.Get(), bytes.data() + at, bytes.size() - at);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        error = std::strerror(done == 0 ? EIO : errno);
        return false;
      }
      at += static_cast<std::size_t>(done);
    }
    return true;
  };
  bool written = produce(append);
  if (close(file.Release()) != 0 && written) {
    written = false;
    error = std::strerror(errno);
  }
  if (!written) unlinkat(parent, name.c_str(), 0);
  return written;
}

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

bool FolderBeneath::WriteNewFile(const fs::path& relative,
                                 const std::function<bool(const FileAppend&)>& produce,
                                 std::string& error) {
  error.clear();
  std::string name;
  const ParentFolder parent = state_->Parent(relative, name);
  if (!parent) {
    error = ErrorText();
    return false;
  }
  UniqueFd file{openat(parent.fd, name.c_str(), kNewFileFlags, 0666)};
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  return FillNewFile(parent.fd, name, std::move(file), produce, error);
}

bool FolderBeneath::WriteNewFileUnderFreeName(const std::function<fs::path()>& nextName,
                                              const std::function<bool(const FileAppend&)>& produce,
                                              fs::path& made, std::string& error) {
  constexpr int kTries = 256;
  error.clear();
  for (int tried = 0; tried < kTries; ++tried) {
    made = nextName();
    std::string name;
    const ParentFolder parent = state_->Parent(made, name);
    if (!parent) {
      error = ErrorText();
      return false;
    }
    UniqueFd file{openat(parent.fd, name.c_str(), kNewFileFlags, 0666)};
    if (!file && errno == EEXIST) continue;
    if (!file) {
      error = std::strerror(errno);
      return false;
    }
    return FillNewFile(parent.fd, name, std::move(file), produce, error);
  }
  error = "every name tried is taken";
  return false;
}

bool FolderBeneath::MoveInto(const fs::path& from, const fs::path& to, bool replace,
                             std::string& error) {
  std::string fromName;
  std::string toName;
  const ParentFolder source = state_->Parent(from, fromName);
  const ParentFolder target = state_->Parent(to, toName);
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
    return renameat(source.fd, fromName.c_str(), target.fd, toName.c_str()) == 0 || fail();
  }
  if (renameat2(source.fd, fromName.c_str(), target.fd, toName.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return fail();
  // A file system without RENAME_NOREPLACE: a hard link fails as wanted when
  // the name is taken.
  if (linkat(source.fd, fromName.c_str(), target.fd, toName.c_str(), 0) != 0) return fail();
  unlinkat(source.fd, fromName.c_str(), 0);
  return true;
}

void FolderBeneath::Remove(const fs::path& relative) {
  std::string name;
  const ParentFolder parent = state_->Parent(relative, name);
  if (!parent) return;
  if (unlinkat(parent.fd, name.c_str(), 0) != 0 && errno == EISDIR) {
    unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
  }
}

bool FolderBeneath::ReadFile(const fs::path& relative, std::vector<std::uint8_t>& bytes,
                             std::string& error, const std::optional<FileIdentity>& expected) {
  UniqueFd file;
  return state_->OpenForReading(relative, file, error) &&
         ReadCheckedFile(std::move(file), bytes, error, expected);
}

bool FolderBeneath::ReadFileInPieces(const fs::path& relative, std::size_t pieceBytes,
                                     const FilePieces& consume, std::string& error,
                                     const std::optional<FileIdentity>& expected) {
  UniqueFd file;
  return state_->OpenForReading(relative, file, error) &&
         ReadCheckedFile(std::move(file), pieceBytes, consume, error, expected);
}

bool FolderBeneath::Exists(const fs::path& relative) {
  std::string name;
  const ParentFolder parent = state_->Parent(relative, name);
  struct stat info;
  return parent && fstatat(parent.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}
std::unique_ptr<FolderBeneath> FolderBeneath::OpenFolder(const fs::path& relative,
                                                         std::string& error) {
  UniqueFd fd = OpenFolderBeneath(state_->root.Get(), relative);
  if (!fd) {
    error = ErrorText();
    return nullptr;
  }
  auto folder = std::unique_ptr<FolderBeneath>(new FolderBeneath);
  folder->state_->root = std::move(fd);
  return folder;
}

FolderBeneath::FolderBeneath() : state_(std::make_unique<State>()) {}
FolderBeneath::~FolderBeneath() = default;

}  // namespace platform
