// The sequence that runs before any stream of a package is served: open the
// package under its lock, read its settings, confirm its password once per
// process, and fill in its start file when the request names no document.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "platform/mutex.h"
#include "platform/named_mutex.h"

class ProtocolHandler;
class PackageSettings;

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
