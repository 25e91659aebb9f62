#include "tools/ambrel/serve/packages.h"

#include <fcntl.h>

#include <utility>
#include <vector>

#include "package/settings.h"
#include "platform/storage.h"
#include "platform/unique.h"
#include "tools/ambrel/serve/root.h"

namespace {

// Shared with other readers, so that several roots over one file coexist.
constexpr DWORD kSharedRead = STGM_READ | STGM_SHARE_DENY_WRITE;

struct OpenFailure {};

}  // namespace

struct OpenPackageCache::Entry {
  FileVersion identity;
  platform::UniqueFd file;
  PackageSettings settings;
  std::mutex idleMutex;
  std::vector<std::unique_ptr<platform::Storage>> idleRoots;

  std::unique_ptr<platform::Storage> TakeRoot() {
    {
      const std::lock_guard lock(idleMutex);
      if (!idleRoots.empty()) {
        std::unique_ptr<platform::Storage> root = std::move(idleRoots.back());
        idleRoots.pop_back();
        return root;
      }
    }
    std::unique_ptr<platform::Storage> root;
    if (FAILED(platform::OpenStorageDescriptor(file.Get(), kSharedRead, root))) {
      throw OpenFailure{};
    }
    return root;
  }
  void GiveBack(std::unique_ptr<platform::Storage> root, std::size_t maxIdle) {
    const std::lock_guard lock(idleMutex);
    if (idleRoots.size() < maxIdle) idleRoots.push_back(std::move(root));
  }
};

// One request's hold on a package: the entry stays alive with it, even when a
// newer version of the file has taken its place in the cache.
class OpenPackageCache::Lease final : public OpenedPackage {
 public:
  Lease(std::shared_ptr<Entry> entry, std::size_t maxIdle)
      : entry_(std::move(entry)), root_(entry_->TakeRoot()), maxIdle_(maxIdle) {}
  ~Lease() override { entry_->GiveBack(std::move(root_), maxIdle_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const PackageSettings& Settings() const override { return entry_->settings; }
  platform::Storage* Root() override { return root_.get(); }

 private:
  std::shared_ptr<Entry> entry_;
  std::unique_ptr<platform::Storage> root_;
  std::size_t maxIdle_;
};

OpenPackageCache::OpenPackageCache(const ServedRoot& root, std::size_t maxPackages,
                                   std::size_t maxIdleRootsEach)
    : root_(root), maxIdleRoots_(maxIdleRootsEach), entries_(maxPackages) {}

OpenPackageCache::~OpenPackageCache() = default;

std::unique_ptr<OpenedPackage> OpenPackageCache::Open(const char* packagePath) {
  return std::make_unique<Lease>(EntryFor(packagePath), maxIdleRoots_);
}

std::optional<HeldPackage> OpenPackageCache::Hold(const std::string& packagePath) {
  try {
    std::shared_ptr<Entry> entry = EntryFor(packagePath);
    HeldPackage held;
    held.version = entry->identity;
    held.passwordRequired = entry->settings.passwordRequired;
    held.package = std::make_unique<Lease>(std::move(entry), maxIdleRoots_);
    return held;
  } catch (...) {
    return std::nullopt;
  }
}

bool OpenPackageCache::Keeps(const std::string& packagePath) {
  const std::lock_guard lock(mutex_);
  return entries_.Find(packagePath) != nullptr;
}

std::shared_ptr<OpenPackageCache::Entry> OpenPackageCache::EntryFor(const std::string& path) {
  // Opened first, then compared: what is compared is what was opened.
  std::optional<ServedRoot::OpenedFile> file = root_.OpenWithVersion(path);
  if (!file) {
    // A package that went lets its descriptor go too.
    const std::lock_guard lock(mutex_);
    entries_.Erase(path);
    throw OpenFailure{};
  }
  {
    const std::lock_guard lock(mutex_);
    const std::shared_ptr<Entry>* found = entries_.Find(path);
    if (found != nullptr && (*found)->identity == file->version) return *found;
  }
  // Read without the lock: a slow open holds up no other package.
  std::shared_ptr<Entry> opened = OpenEntry(std::move(file->descriptor), file->version);
  const std::lock_guard lock(mutex_);
  // The cache holds one reference; any other is a request's (or one being
  // handed out), whose package stays open however the cache lets it go.
  entries_.Put(path, opened,
               [](const std::shared_ptr<Entry>& entry) { return entry.use_count() > 1; });
  return opened;
}

std::shared_ptr<OpenPackageCache::Entry> OpenPackageCache::OpenEntry(
    platform::UniqueFd file, const FileVersion& identity) const {
  auto entry = std::make_shared<Entry>();
  entry->file = std::move(file);
  entry->identity = identity;
  std::unique_ptr<platform::Storage> root = entry->TakeRoot();
  LoadSettings(entry->settings, *root);
  entry->GiveBack(std::move(root), maxIdleRoots_);
  return entry;
}
