// The sequence that runs before any stream of a package is served: open the
// package, read its settings, make sure the request may see it (its password),
// and fill in its start file when the request names no document. How the
// package is opened and how a password is obtained and remembered is the
// request's policy (package/request_policy.h).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "codec/text_buffer.h"
#include "platform/mutex.h"
#include "platform/named_mutex.h"

class PackageSettings;
class RequestPolicy;

namespace platform {
class Storage;
}

// Admits one package access sequence of the process at a time, for the
// policies that ask for one (the browser's: at most one password dialog).
extern platform::ProcessMutex packageAccessMutex;

// The package paths whose password has been given in this process, exactly as
// they were requested, in the request core's path form (UTF-8, '/' between
// names; two spellings of one path are two entries). Only the
// path is kept: the password is never needed again, so it is not stored. Used
// only under packageAccessMutex.
class PasswordCache {
 public:
  bool Contains(const char* packagePath) const;
  void Accept(const char* packagePath);

 private:
  std::set<std::string, std::less<>> accepted;
};

extern PasswordCache passwordCache;

// A package opened for one request: its settings, and the root storage that
// only the holder of this object uses until it lets the object go, or null
// when the package was closed again after its settings were read (its stream
// is then opened afresh, under the package's lock).
class OpenedPackage {
 public:
  virtual ~OpenedPackage() = default;
  virtual const PackageSettings& Settings() const = 0;
  virtual platform::Storage* Root() = 0;
};

// Why the sequence refused a package.
enum class AccessRefusal {
  kCannotOpen,       // the package or its settings cannot be opened
  kNoValidPassword,  // the package requires a password and none valid was given
  kNoStartFile,      // the request names no document and the package has none
};

// Raised by CheckPackageAccess.
struct PackageRefusal {
  AccessRefusal reason;
};

// What a request may go on with once the sequence let it through.
struct PackageAccess {
  // The package's version number: its version text read as atof reads it.
  double version = 0.0;
  // The request's inner path, or "/" and the start file when it named none
  // (empty or "/").
  std::u16string innerPath;
  std::unique_ptr<OpenedPackage> package;
};

// Runs the sequence for the package at `packagePath` (the request core's path
// form: UTF-8, '/' between names, as the platform's calls take it) with the
// URL's `queryPassword` ("" when none) and the request's `innerPath`. The package is `opened` when
// its caller opened it already, else the policy opens it. Raises a PackageRefusal; anything else
// raised (a memory failure) passes through.
PackageAccess CheckPackageAccess(RequestPolicy& policy, const char* packagePath,
                                 const char* queryPassword, std::u16string_view innerPath,
                                 std::unique_ptr<OpenedPackage> opened = nullptr);

// A URL's password as CheckPackageAccess takes it: in the narrow code page,
// cut at 255 units, as the request core has always read it.
NarrowBuffer QueryPasswordForAccess(const char16_t* queryPassword);

// Opens the package under its lock, reads its settings and closes it again;
// raises a PackageRefusal when the storage or its settings cannot be opened.
void OpenPackage(PackageSettings& settings, const char* packagePath);

// Holds a package's named lock for its lifetime: every thread and process
// that opens the package through the handler waits for it, so the package's
// exclusive open never meets a share violation. `packagePath` is in the
// request core's path form; the lock is named by platform::FileLockName, the
// one place that names it, so that the handler and the tool meet one lock.
class PackageLock {
 public:
  explicit PackageLock(const char* packagePath);
  ~PackageLock();
  PackageLock(const PackageLock&) = delete;
  PackageLock& operator=(const PackageLock&) = delete;

 private:
  platform::NamedMutex mutex_;
};
