#include "search/index_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform/private_folder.h"
#include "platform/unique.h"

namespace search {
namespace {

namespace fs = std::filesystem;

// Part of every entry's name: an index of another layout is never opened.
constexpr const char* kEntryPrefix = "index1-";
constexpr const char* kBuildingPrefix = "building-";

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

std::string DeviceAndInode(const PackageIdentity& identity) {
  return kEntryPrefix + std::to_string(identity.device) + "-" + std::to_string(identity.inode) +
         "-";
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

std::unique_ptr<SearchIndex> BuildInMemory(std::size_t shards, const IndexCache::Fill& fill,
                                           std::string& error) {
  const std::unique_ptr<IndexBuilder> builder = IndexBuilder::InMemory(shards);
  if (!fill(*builder, error)) return nullptr;
  return builder->FinishInMemory();
}

}  // namespace

fs::path DefaultCacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / "ambrel";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".cache" / "ambrel";
  return {};
}

IndexCache::IndexCache(fs::path folder) : folder_(std::move(folder)) {
  if (folder_.empty()) {
    refusal_ = "not using an index cache: set XDG_CACHE_HOME or HOME to have one";
  } else if (const std::string problem = ProblemOfCacheFolder(folder_); !problem.empty()) {
    refusal_ = "not using the index cache '" + folder_.string() + "': " + problem;
  }
}

fs::path IndexCache::EntryOf(const PackageIdentity& identity) const {
  return folder_ / (DeviceAndInode(identity) + std::to_string(identity.size) + "-" +
                    std::to_string(identity.modifiedNanoseconds));
}

std::unique_ptr<SearchIndex> IndexCache::Open(const PackageIdentity& identity, std::size_t shards,
                                              const Fill& fill, std::string& error) const {
  if (!refusal_.empty()) return BuildInMemory(shards, fill, error);
  const fs::path entry = EntryOf(identity);
  std::error_code code;
  if (fs::is_directory(fs::symlink_status(entry, code))) {
    std::string ignored;
    if (auto index = SearchIndex::OpenFolder(entry, ignored)) return index;
    // Unreadable (a disk error, an older tool's files): built again.
    fs::remove_all(entry, code);
  }
  return Build(identity, shards, fill, error);
}

std::unique_ptr<SearchIndex> IndexCache::Build(const PackageIdentity& identity, std::size_t shards,
                                               const Fill& fill, std::string& error) const {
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
  std::unique_ptr<IndexBuilder> builder = IndexBuilder::InFolder(index, shards, error);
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
  // Another run may have put the same index in place first: either one does.
  return SearchIndex::OpenFolder(entry, error);
}

void IndexCache::RemoveOlderEntries(const PackageIdentity& identity) const {
  const std::string prefix = DeviceAndInode(identity);
  const fs::path current = EntryOf(identity).filename();
  std::error_code code;
  for (fs::directory_iterator it(folder_, code), end; !code && it != end; it.increment(code)) {
    const fs::path name = it->path().filename();
    // The current one may have been put there by another run meanwhile.
    if (name != current && name.string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace search
