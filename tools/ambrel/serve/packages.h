// The packages `ambrel serve` keeps open between requests: each file's
// descriptor, its parsed settings and the roots that no request is using,
// keyed by the file's identity so that a package replaced on disk is opened
// afresh. Requests for one package share the descriptor and never wait for
// each other; each reads through a root of its own.
//
// The roots of one package share one reader, and with it the package's
// tables (what the reader keeps of the allocation tables and directory, see
// platform/common/compound_file.h): they are parsed, held and charged to the
// server's memory budget (when one is given) once, whatever the number of
// roots. When the budget is full the idle roots of packages no request reads
// go first, least recently used package first, and a read whose tables still
// cannot grow fails, the refusal noted for the request (TableRefusalWatch) so
// that it is answered 503, or 507 when one package's tables alone pass what
// one body may hold.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "package/package_access.h"
#include "platform/file_tree.h"
#include "platform/unique.h"
#include "tools/ambrel/serve/bounded_lru.h"
#include "tools/ambrel/serve/memory_budget.h"

// What tells one version of a file from another.
// A package file and its version: what is cached of it is kept for one.
using FileVersion = platform::FileIdentity;

class ServedRoot;

// A package held for one request, from one open of its file: what the
// request reads, the version it reads, and whether it asks a password.
struct HeldPackage {
  std::unique_ptr<OpenedPackage> package;
  FileVersion version;
  bool passwordRequired = false;
};

// The refusals of tables' memory met on this thread while it lives: a request
// keeps one so that a package it could not read for want of memory is
// answered as such. Watches nest; the innermost sees the refusals.
class TableRefusalWatch {
 public:
  TableRefusalWatch();
  ~TableRefusalWatch();
  TableRefusalWatch(const TableRefusalWatch&) = delete;
  TableRefusalWatch& operator=(const TableRefusalWatch&) = delete;

  // The first refusal seen; kNone when there was none.
  MemoryRefusal Refusal() const { return refusal_; }
  // Tells the thread's watch, if there is one.
  static void Note(MemoryRefusal refusal);

 private:
  TableRefusalWatch* outer_;
  MemoryRefusal refusal_ = MemoryRefusal::kNone;
};

// Bounded in packages: past the bound the least recently used package that no
// request holds is let go (one that a request holds stays open until it ends).
// Every package opens beneath `root` (see ServedRoot): a package path that
// leads outside it, or to anything but a regular file, does not open.
// Open raises when the package or its settings cannot be opened; the request
// policy of the server (serve/password.h) opens every package through it.
class OpenPackageCache final {
 public:
  explicit OpenPackageCache(const ServedRoot& root, std::size_t maxPackages = 256,
                            std::size_t maxIdleRootsEach = 16);
  ~OpenPackageCache();

  std::unique_ptr<OpenedPackage> Open(const char* packagePath);
  // The package opened as Open opens it, with its version; nothing when it
  // cannot be opened.
  std::optional<HeldPackage> Hold(const std::string& packagePath);
  // Whether a package of that path is kept open now, whatever its version.
  bool Keeps(const std::string& packagePath);

  // The budget the roots' tables are charged to from now on; set before the
  // first open. Without one they are counted (TablesHeld) but never refused.
  void ChargeTablesTo(std::shared_ptr<MemoryBudget> budget);
  // Lets idle roots go, those of the least recently used packages first,
  // until their tables gave back `wanted` bytes or none is left; what they
  // gave back.
  std::uint64_t Reclaim(std::uint64_t wanted);
  // What the tables of every root of this cache hold charged now, idle or
  // in use.
  std::uint64_t TablesHeld() const;

 private:
  struct Entry;
  struct Root;
  class PackageTables;
  class Lease;

  std::shared_ptr<Entry> EntryFor(const std::string& path);
  std::shared_ptr<Entry> OpenEntry(platform::UniqueFd file, const FileVersion& identity,
                                   std::shared_ptr<MemoryBudget> budget) const;

  const ServedRoot& root_;
  const std::size_t maxIdleRoots_;
  std::shared_ptr<MemoryBudget> budget_;
  const std::shared_ptr<std::atomic<std::uint64_t>> tablesHeld_;
  std::mutex mutex_;
  BoundedLru<std::string, std::shared_ptr<Entry>> entries_;
};
