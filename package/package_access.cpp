/*
 * Decides whether a request may go on to a package's streams. CheckPackageAccess drives the
 * sequence: the policy opens the package and admits it by password, then the inner path is
 * settled, and each refusal leaves as a PackageRefusal. The password cache and the process-wide
 * mutex that guards it are defined here for the policies to share. OpenPackage is a separate way
 * in that reads the settings under the package's named lock and closes the package again.
 */
#include "package/package_access.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "codec/text_buffer.h"
#include "package/request_policy.h"
#include "package/settings.h"
#include "platform/storage.h"

// Lower priorities are constructed first: the mutex exists before the cache it guards, and both
// exist before static objects without a priority, whichever source file those are in.
__attribute__((init_priority(1001))) platform::ProcessMutex packageAccessMutex;
__attribute__((init_priority(1002))) PasswordCache passwordCache;

namespace {

// Whatever goes wrong opening a package or reading its settings ends the
// request with the one refusal for a package that cannot be checked.
template <typename Open>
auto OpenOrRefuse(const Open& open) {
  try {
    return open();
  } catch (...) {
    throw PackageRefusal{AccessRefusal::kCannotOpen};
  }
}

// A path other than "" or "/" comes back unchanged. Otherwise a start file "index.htm" gives
// "/index.htm", and an empty one is refused.
std::u16string ResolvedInnerPath(std::u16string_view innerPath, const PackageSettings& settings) {
  if (!innerPath.empty() && innerPath != u"/") return std::u16string(innerPath);
  if (settings.startFile.Length() == 0) throw PackageRefusal{AccessRefusal::kNoStartFile};
  WideBuffer resolved;
  const WideBuffer startFile(settings.startFile);
  resolved.Format(u"/%s", startFile.Text());
  return resolved.Text();
}

}  // namespace

bool PasswordCache::Contains(const char* packagePath) const {
  return accepted.find(std::string_view(packagePath)) != accepted.end();
}

void PasswordCache::Accept(const char* packagePath) { accepted.emplace(packagePath); }

PackageLock::PackageLock(const char* packagePath)
    : mutex_(platform::FileLockName(packagePath).c_str()) {
  mutex_.Lock();
}

PackageLock::~PackageLock() { mutex_.Unlock(); }

NarrowBuffer QueryPasswordForAccess(const char16_t* queryPassword) {
  NarrowBuffer password(256);
  password.AssignWide(queryPassword);
  return password;
}

PackageAccess CheckPackageAccess(RequestPolicy& policy, const char* packagePath,
                                 const char* queryPassword, std::u16string_view innerPath,
                                 std::unique_ptr<OpenedPackage> opened) {
  // Held until the function returns or throws, so opening, the password check and any cache use by
  // the policy form one step. A policy without a sequence lock runs unserialised.
  std::optional<platform::MutexLock> lock;
  if (platform::ProcessMutex* sequenceLock = policy.SequenceLock()) lock.emplace(*sequenceLock);
  PackageAccess access;
  access.package =
      opened ? std::move(opened) : OpenOrRefuse([&] { return policy.Open(packagePath); });
  const PackageSettings& settings = access.package->Settings();
  // strtod takes the leading number and ignores the rest: "1.4b" reads as 1.4, and text that
  // starts with no number as 0.
  access.version = std::strtod(settings.versionText.Text(), nullptr);
  // Admit is asked only when the package requires a password. This comes before the start file is
  // looked at, so a missing password is reported ahead of a missing start file.
  if (settings.passwordRequired && !policy.Admit(packagePath, settings, queryPassword)) {
    throw PackageRefusal{AccessRefusal::kNoValidPassword};
  }
  access.innerPath = ResolvedInnerPath(innerPath, settings);
  return access;
}

void OpenPackage(PackageSettings& settings, const char* packagePath) {
  // Declared before `root` so that it is destroyed after it: the storage is closed before the lock
  // is let go, and the next holder's exclusive open does not meet this one.
  const PackageLock lock(packagePath);
  std::unique_ptr<platform::Storage> root;
  const HRESULT hr = platform::OpenStorageFile(packagePath, STGM_READ | STGM_SHARE_EXCLUSIVE, root);
  if (FAILED(hr)) throw PackageRefusal{AccessRefusal::kCannotOpen};
  LoadSettings(settings, *root);
}
