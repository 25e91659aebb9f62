// The sequence that runs before any stream of a package is served: open the
// package under its lock, read its settings, confirm its password once per
// process, and fill in its start file when the request names no document.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/mutex.h"
#include "platform/named_mutex.h"

class ProtocolHandler;
class PackageSettings;

namespace platform {
class Storage;
}

// Admits one package access sequence of the process at a time.
extern platform::ProcessMutex packageAccessMutex;

// The package paths whose password has been given in this process, exactly as
// they were requested (so two spellings of one path are two entries). Only the
// path is kept: the password is never needed again, so it is not stored.
class PasswordCache {
 public:
  bool Contains(const char* packagePath) const;
  void Accept(const char* packagePath);

 private:
  std::set<std::string, std::less<>> accepted;
};

extern PasswordCache passwordCache;

// Whether a password given once admits its package for the rest of the
// process, as the browser's handler wants (the default). A server that admits
// packages per browser session turns it off: then every request for a package
// with a password goes to the password prompt unless its query carries the
// password, and nothing is added to the cache.
void SetPasswordCacheEnabled(bool enabled);
bool PasswordCacheEnabled();

// A package opened for one request: its settings and a root storage that only
// the holder of this object uses until it lets the object go.
class OpenedPackage {
 public:
  virtual ~OpenedPackage() = default;
  virtual const PackageSettings& Settings() const = 0;
  virtual platform::Storage& Root() = 0;
};

// Where a process that keeps packages open between requests gives them to the
// request path. Open raises when the package or its settings cannot be opened.
class PackageOpener {
 public:
  virtual ~PackageOpener() = default;
  virtual std::unique_ptr<OpenedPackage> Open(const char* packagePath) = 0;
};

// Installs `opener` (nullptr for none; the default) before any request runs.
// With one, the package access sequence takes no process-wide lock (but for
// the password cache, when it is on) and no package lock: the request reads
// its stream from the root it was given.
void SetPackageOpener(PackageOpener* opener);

// Raises ErrorPageId 206 when the package or its settings cannot be opened,
// 205 when no valid password was given, 204 when the request names no
// document and the package has no start file.
void CheckPackageAccess(ProtocolHandler& request, const char* packagePath,
                        const char* queryPassword);

// Opens the package under its lock and loads its settings; raises a
// MessageFailure when the storage cannot be opened.
void OpenPackage(PackageSettings& settings, const char* packagePath);

// Holds a package's named lock for its lifetime: every thread and process
// that opens the package through the handler waits for it, so the package's
// exclusive open never meets a share violation.
class PackageLock {
 public:
  explicit PackageLock(const char* packagePath);
  ~PackageLock();
  PackageLock(const PackageLock&) = delete;
  PackageLock& operator=(const PackageLock&) = delete;

 private:
  platform::NamedMutex mutex_;
};

// The name of a package's lock: its path with ASCII letters upper-cased and
// backslashes turned into slashes, so every spelling the file system treats
// alike meets the same lock.
std::string PackageMutexName(const char* packagePath);
