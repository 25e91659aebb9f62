#include "search/index_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/unique.h"

namespace search {
namespace {

namespace fs = std::filesystem;

// Part of every entry's name: an index of another layout is never opened.
constexpr const char* kEntryPrefix = "index1-";
constexpr const char* kBuildingPrefix = "building-";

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
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BuildFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;

  const fs::path& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Puts one file or folder on the disk.
bool Sync(const fs::path& path) {
  const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && fsync(fd.Get()) == 0;
}

// Puts every file and folder under `folder` on the disk, so that the index
// renamed into place afterwards is whole there too.
bool SyncTree(const fs::path& folder) {
  std::error_code code;
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end;
       it.increment(code)) {
    if (!Sync(it->path())) return false;
  }
  return !code && Sync(folder);
}

}  // namespace

fs::path DefaultCacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / "ambrel";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".cache" / "ambrel";
  return {};
}

fs::path IndexCache::EntryOf(const PackageIdentity& identity) const {
  return folder_ / (DeviceAndInode(identity) + std::to_string(identity.size) + "-" +
                    std::to_string(identity.modifiedNanoseconds));
}

std::unique_ptr<SearchIndex> IndexCache::Open(const PackageIdentity& identity, std::size_t shards,
                                              const Fill& fill, std::string& error) const {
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
  std::error_code code;
  fs::create_directories(folder_, code);
  if (code) {
    error = "cannot make the index cache '" + folder_.string() + "': " + code.message();
    return nullptr;
  }
  // The indexes hold the packages' words: for their owner's eyes only.
  fs::permissions(folder_, fs::perms::owner_all, code);
  BuildFolder building(folder_);
  if (building.Path().empty()) {
    error = "cannot make a folder in the index cache '" + folder_.string() + "'";
    return nullptr;
  }
  const fs::path index = building.Path() / "index";
  std::unique_ptr<IndexBuilder> builder = IndexBuilder::InFolder(index, shards, error);
  if (!builder || !fill(*builder, error) || !builder->Finish(error)) return nullptr;
  builder.reset();
  if (!SyncTree(index)) {
    error = "cannot write the index to the disk in '" + folder_.string() + "'";
    return nullptr;
  }
  RemoveOlderEntries(identity);
  const fs::path entry = EntryOf(identity);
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
