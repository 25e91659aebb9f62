#include "tools/ambrel/serve/packages.h"

#include <fcntl.h>

#include <iterator>
#include <utility>
#include <vector>

#include "package/settings.h"
#include "platform/storage.h"
#include "platform/table_account.h"
#include "platform/unique.h"
#include "tools/ambrel/serve/root.h"

namespace {

// Shared with other readers, so that several roots over one file coexist.
constexpr DWORD kSharedRead = STGM_READ | STGM_SHARE_DENY_WRITE;

struct OpenFailure {};

thread_local TableRefusalWatch* tWatch = nullptr;

}  // namespace

TableRefusalWatch::TableRefusalWatch() : outer_(std::exchange(tWatch, this)) {}

TableRefusalWatch::~TableRefusalWatch() { tWatch = outer_; }

void TableRefusalWatch::Note(MemoryRefusal refusal) {
  if (tWatch != nullptr && tWatch->refusal_ == MemoryRefusal::kNone) tWatch->refusal_ = refusal;
}

// What the reader of one package holds of its tables, charged to the budget.
// Every root of the package reads through that one reader (roots opened from
// one descriptor share it), so the tables are charged once however many roots
// are open, and given back as the last root goes. They are one body to the
// budget, so that tables too large for any body are told from a budget that
// is full for now.
class OpenPackageCache::PackageTables final : public platform::TableAccount {
 public:
  PackageTables(std::shared_ptr<MemoryBudget> budget,
                std::shared_ptr<std::atomic<std::uint64_t>> cacheHeld)
      : budget_(std::move(budget)), cacheHeld_(std::move(cacheHeld)) {}

  bool TryCharge(std::uint64_t bytes) override {
    if (budget_) {
      const MemoryRefusal refusal = budget_->Charge(bytes, held_ + bytes);
      if (refusal != MemoryRefusal::kNone) {
        TableRefusalWatch::Note(refusal);
        return false;
      }
    }
    held_ += bytes;
    *cacheHeld_ += bytes;
    return true;
  }
  void Release(std::uint64_t bytes) noexcept override {
    held_ -= bytes;
    *cacheHeld_ -= bytes;
    if (budget_) budget_->Release(bytes);
  }
  std::uint64_t Held() const { return held_; }

 private:
  const std::shared_ptr<MemoryBudget> budget_;
  const std::shared_ptr<std::atomic<std::uint64_t>> cacheHeld_;
  std::atomic<std::uint64_t> held_ = 0;
};

// A root: what one request reads the package through. The reader it shares
// keeps the account it charges alive, and gives its charge back as it goes.
struct OpenPackageCache::Root {
  std::unique_ptr<platform::Storage> storage;
};

struct OpenPackageCache::Entry {
  FileVersion identity;
  platform::UniqueFd file;
  PackageSettings settings;
  std::shared_ptr<PackageTables> tables;
  std::mutex idleMutex;
  std::vector<Root> idleRoots;  // the most recently given back last
  std::size_t leased = 0;       // roots that requests read through now

  Root TakeRoot() {
    {
      const std::lock_guard lock(idleMutex);
      ++leased;
      if (!idleRoots.empty()) {
        Root root = std::move(idleRoots.back());
        idleRoots.pop_back();
        return root;
      }
    }
    Root root;
    const platform::TableAccountScope charged(tables);
    if (FAILED(platform::OpenStorageDescriptor(file.Get(), kSharedRead, root.storage))) {
      const std::lock_guard lock(idleMutex);
      --leased;
      throw OpenFailure{};
    }
    return root;
  }
  void GiveBack(Root root, std::size_t maxIdle) {
    const std::lock_guard lock(idleMutex);
    --leased;
    if (idleRoots.size() < maxIdle) idleRoots.push_back(std::move(root));
  }
  // The idle roots, when letting them go gives the package's tables back:
  // while a request reads through another root of the package, the reader
  // they share stays, and so do they.
  void TakeIdle(std::uint64_t& taken, std::vector<Root>& out) {
    const std::lock_guard lock(idleMutex);
    if (leased != 0 || idleRoots.empty()) return;
    taken += tables->Held();
    std::move(idleRoots.begin(), idleRoots.end(), std::back_inserter(out));
    idleRoots.clear();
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
  platform::Storage* Root() override { return root_.storage.get(); }

 private:
  std::shared_ptr<Entry> entry_;
  OpenPackageCache::Root root_;
  std::size_t maxIdle_;
};

OpenPackageCache::OpenPackageCache(const ServedRoot& root, std::size_t maxPackages,
                                   std::size_t maxIdleRootsEach)
    : root_(root),
      maxIdleRoots_(maxIdleRootsEach),
      tablesHeld_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      entries_(maxPackages) {}

OpenPackageCache::~OpenPackageCache() = default;

void OpenPackageCache::ChargeTablesTo(std::shared_ptr<MemoryBudget> budget) {
  const std::lock_guard lock(mutex_);
  budget_ = std::move(budget);
}

std::uint64_t OpenPackageCache::Reclaim(std::uint64_t wanted) {
  std::uint64_t taken = 0;
  std::vector<Root> going;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = std::make_reverse_iterator(entries_.end());
         it != std::make_reverse_iterator(entries_.begin()) && taken < wanted; ++it) {
      it->second->TakeIdle(taken, going);
    }
  }
  // Let go without the cache's lock: each reader gives its charge back.
  going.clear();
  return taken;
}

std::uint64_t OpenPackageCache::TablesHeld() const { return *tablesHeld_; }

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
  std::shared_ptr<MemoryBudget> budget;
  {
    const std::lock_guard lock(mutex_);
    const std::shared_ptr<Entry>* found = entries_.Find(path);
    if (found != nullptr && (*found)->identity == file->version) return *found;
    budget = budget_;
  }
  // Read without the lock: a slow open holds up no other package.
  std::shared_ptr<Entry> opened =
      OpenEntry(std::move(file->descriptor), file->version, std::move(budget));
  const std::lock_guard lock(mutex_);
  // The cache holds one reference; any other is a request's (or one being
  // handed out), whose package stays open however the cache lets it go.
  entries_.Put(path, opened,
               [](const std::shared_ptr<Entry>& entry) { return entry.use_count() > 1; });
  return opened;
}

std::shared_ptr<OpenPackageCache::Entry> OpenPackageCache::OpenEntry(
    platform::UniqueFd file, const FileVersion& identity,
    std::shared_ptr<MemoryBudget> budget) const {
  auto entry = std::make_shared<Entry>();
  entry->file = std::move(file);
  entry->identity = identity;
  entry->tables = std::make_shared<PackageTables>(std::move(budget), tablesHeld_);
  Root root = entry->TakeRoot();
  LoadSettings(entry->settings, *root.storage);
  entry->GiveBack(std::move(root), maxIdleRoots_);
  return entry;
}
