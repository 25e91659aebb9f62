#include "search/index_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/private_folder.h"
#include "platform/unique.h"

namespace search {
namespace {

namespace fs = std::filesystem;

// Part of every entry's name: an index of another layout is never opened.
constexpr const char* kEntryPrefix = "index2-";
// That of an index of every plain-text file.
constexpr const char* kAllTextEntryPrefix = "index2t-";
// Those of the layouts before, removed with the older versions of a package.
constexpr const char* kFormerEntryPrefixes[] = {"index1-"};
constexpr const char* kBuildingPrefix = "building-";
constexpr const char* kBuildLock = "lock";
// A build folder without a lock (a run killed as it made it, or a tool of
// before) is left this long to the run that may still own it.
constexpr auto kLocklessBuildAge = std::chrono::minutes(10);

// The indexes hold the words of the user's packages: every folder and file
// of the cache is for its owner's eyes only.
constexpr mode_t kPrivateFolder = S_IRWXU;
constexpr mode_t kPrivateFile = S_IRUSR | S_IWUSR;

// Makes the cache folder, or checks the one there, and says why it may not
// be used (empty when it may).
std::string ProblemOfCacheFolder(const fs::path& folder) {
  std::string problem;
  platform::OpenPrivateFolder(folder, problem);
  return problem;
}

std::string DeviceAndInode(const PackageIdentity& identity, std::string_view prefix) {
  return std::string(prefix) + std::to_string(identity.device) + "-" +
         std::to_string(identity.inode) + "-";
}

// A temporary folder, only its owner may enter it, removed (with what is in
// it) unless it was kept.
class BuildFolder {
 public:
  explicit BuildFolder(const fs::path& parent) {
    std::string pattern = (parent / (std::string(kBuildingPrefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
      failure_ = errno;
      return;
    }
    path_ = pattern;
    // Whatever the umask narrowed, the index must still be written in it.
    chmod(path_.c_str(), kPrivateFolder);
    // Held while it is built: a run that finds the folder with its lock free
    // knows the one that made it is gone.
    lock_ = platform::UniqueFd(open((path_ / kBuildLock).c_str(),
                                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
    if (lock_) flock(lock_.Get(), LOCK_EX);
  }
  ~BuildFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;

  // Empty when the folder could not be made, and Failure then says why (an
  // errno value).
  const fs::path& Path() const { return path_; }
  int Failure() const { return failure_; }
  void Keep() { path_.clear(); }

 private:
  fs::path path_;
  platform::UniqueFd lock_;
  int failure_ = 0;
};

// Makes one file or folder its owner's alone (the index's writer makes them
// as the umask says) and puts it on the disk.
bool SealOne(const fs::path& path) {
  const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.Get(), &status) != 0) return false;
  const mode_t mode = S_ISDIR(status.st_mode) ? kPrivateFolder : kPrivateFile;
  return fchmod(fd.Get(), mode) == 0 && fsync(fd.Get()) == 0;
}

// Seals every file and folder under `folder`, and the folder, so that the
// index renamed into place afterwards is private and whole on the disk.
bool SealTree(const fs::path& folder) {
  std::error_code code;
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end;
       it.increment(code)) {
    if (!SealOne(it->path())) return false;
  }
  return !code && SealOne(folder);
}

// Whether the build folder `folder` was left by a run that is gone: its
// lock is free, or it has none and is old.
bool IsAbandonedBuild(const fs::path& folder) {
  const platform::UniqueFd lock(
      open((folder / kBuildLock).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (lock) return flock(lock.Get(), LOCK_EX | LOCK_NB) == 0;
  std::error_code code;
  const fs::file_time_type changed = fs::last_write_time(folder, code);
  return !code && fs::file_time_type::clock::now() - changed > kLocklessBuildAge;
}

// The bytes of the files under `folder`.
std::uintmax_t BytesUnder(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code code;
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end;
       it.increment(code)) {
    std::error_code sizeCode;
    if (it->is_regular_file(sizeCode)) {
      const std::uintmax_t size = it->file_size(sizeCode);
      if (!sizeCode) bytes += size;
    }
  }
  return bytes;
}

}  // namespace

fs::path DefaultCacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / "ambrel";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".cache" / "ambrel";
  return {};
}

IndexCache::IndexCache(fs::path folder, TextPages textPages, std::uintmax_t mostBytes)
    : folder_(std::move(folder)), textPages_(textPages), mostBytes_(mostBytes) {
  if (folder_.empty()) {
    refusal_ = "not using an index cache: set XDG_CACHE_HOME or HOME to have one";
  } else if (const std::string problem = ProblemOfCacheFolder(folder_); !problem.empty()) {
    refusal_ = "not using the index cache '" + folder_.string() + "': " + problem;
  }
}

std::string IndexCache::EntryPrefix() const {
  return textPages_ == TextPages::kAll ? kAllTextEntryPrefix : kEntryPrefix;
}

fs::path IndexCache::EntryOf(const PackageIdentity& identity) const {
  return folder_ / (DeviceAndInode(identity, EntryPrefix()) + std::to_string(identity.size) + "-" +
                    std::to_string(identity.modifiedNanoseconds));
}

std::unique_ptr<SearchIndex> IndexCache::Open(const PackageIdentity& identity, std::size_t shards,
                                              const Fill& fill, std::string& error) const {
  if (!refusal_.empty()) return BuildInMemory(shards, fill, error);
  const fs::path entry = EntryOf(identity);
  std::error_code code;
  if (fs::is_directory(fs::symlink_status(entry, code))) {
    std::string ignored;
    if (auto index = SearchIndex::OpenFolder(entry, ignored)) {
      MarkUsed(entry);
      return index;
    }
    // Unreadable (a disk error, an older tool's files): built again.
    fs::remove_all(entry, code);
  }
  return Build(identity, shards, fill, error);
}

std::unique_ptr<SearchIndex> IndexCache::BuildInMemory(std::size_t shards, const Fill& fill,
                                                       std::string& error) const {
  const std::unique_ptr<IndexBuilder> builder = IndexBuilder::InMemory(shards, textPages_);
  if (!fill(*builder, error)) return nullptr;
  return builder->FinishInMemory();
}

std::unique_ptr<SearchIndex> IndexCache::OpenKept(const PackageIdentity& identity) const {
  if (!refusal_.empty()) return nullptr;
  const fs::path entry = EntryOf(identity);
  std::error_code code;
  if (!fs::is_directory(fs::symlink_status(entry, code))) return nullptr;
  std::string ignored;
  std::unique_ptr<SearchIndex> index = SearchIndex::OpenFolder(entry, ignored);
  if (index) MarkUsed(entry);
  return index;
}

std::unique_ptr<SearchIndex> IndexCache::Build(const PackageIdentity& identity, std::size_t shards,
                                               const Fill& fill, std::string& error) const {
  RemoveAbandonedBuilds();
  std::optional<BuildFolder> building(std::in_place, folder_);
  // A cache folder removed since it was checked is made (and checked) again.
  if (building->Failure() == ENOENT && ProblemOfCacheFolder(folder_).empty())
    building.emplace(folder_);
  if (building->Path().empty()) {
    error = "cannot make a folder in the index cache '" + folder_.string() +
            "': " + std::strerror(building->Failure());
    return nullptr;
  }
  const fs::path index = building->Path() / "index";
  std::unique_ptr<IndexBuilder> builder = IndexBuilder::InFolder(index, shards, error, textPages_);
  if (!builder || !fill(*builder, error) || !builder->Finish(error)) return nullptr;
  builder.reset();
  if (!SealTree(index)) {
    error = "cannot write the index to the disk in '" + folder_.string() + "'";
    return nullptr;
  }
  RemoveOlderEntries(identity);
  const fs::path entry = EntryOf(identity);
  std::error_code code;
  fs::rename(index, entry, code);
  if (code && !fs::is_directory(entry)) {
    error = "cannot keep the index in '" + folder_.string() + "': " + code.message();
    return nullptr;
  }
  MarkUsed(entry);
  KeepWithinLimit(entry);
  // Another run may have put the same index in place first: either one does.
  return SearchIndex::OpenFolder(entry, error);
}

void IndexCache::MarkUsed(const fs::path& entry) {
  // The folder's time says when it was last used: the least used go first.
  utimensat(AT_FDCWD, entry.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

void IndexCache::RemoveAbandonedBuilds() const {
  std::error_code code;
  for (fs::directory_iterator it(folder_, code), end; !code && it != end; it.increment(code)) {
    if (!it->path().filename().string().starts_with(kBuildingPrefix)) continue;
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored) && IsAbandonedBuild(it->path()))
      fs::remove_all(it->path(), ignored);
  }
}

void IndexCache::KeepWithinLimit(const fs::path& current) const {
  struct Kept {
    fs::path path;
    fs::file_time_type used;
    std::uintmax_t bytes = 0;
  };
  std::vector<Kept> kept;
  std::uintmax_t total = 0;
  std::error_code code;
  for (fs::directory_iterator it(folder_, code), end; !code && it != end; it.increment(code)) {
    if (!it->path().filename().string().starts_with("index")) continue;
    std::error_code ignored;
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
    Kept one{it->path(), fs::last_write_time(it->path(), ignored), BytesUnder(it->path())};
    total += one.bytes;
    kept.push_back(std::move(one));
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
  for (const Kept& one : kept) {
    if (total <= mostBytes_) break;
    // The index just built stays, however large.
    if (one.path == current) continue;
    std::error_code ignored;
    fs::remove_all(one.path, ignored);
    total -= one.bytes;
  }
}

void IndexCache::RemoveOlderEntries(const PackageIdentity& identity) const {
  std::vector<std::string> prefixes{DeviceAndInode(identity, EntryPrefix())};
  for (const char* former : kFormerEntryPrefixes)
    prefixes.push_back(DeviceAndInode(identity, former));
  const fs::path current = EntryOf(identity).filename();
  std::error_code code;
  for (fs::directory_iterator it(folder_, code), end; !code && it != end; it.increment(code)) {
    const std::string name = it->path().filename().string();
    const auto isPackages = [&](const std::string& prefix) { return name.starts_with(prefix); };
    // The current one may have been put there by another run meanwhile.
    if (name != current.string() && std::any_of(prefixes.begin(), prefixes.end(), isPackages)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace search
