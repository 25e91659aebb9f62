// The packages `ambrel serve` keeps open between requests: each file's
// descriptor, its parsed settings and the roots that no request is using,
// keyed by the file's identity so that a package replaced on disk is opened
// afresh. Requests for one package share the descriptor and never wait for
// each other; each reads through a root of its own.
#pragma once

#include <sys/types.h>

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

 private:
  struct Entry;
  class Lease;

  std::shared_ptr<Entry> EntryFor(const std::string& path);
  std::shared_ptr<Entry> OpenEntry(platform::UniqueFd file, const FileVersion& identity) const;

  const ServedRoot& root_;
  const std::size_t maxIdleRoots_;
  std::mutex mutex_;
  BoundedLru<std::string, std::shared_ptr<Entry>> entries_;
};
