#include "package/package_access.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "codec/ascii.h"
#include "handler/protocol_handler.h"
#include "package/password_prompt.h"
#include "package/settings.h"
#include "platform/storage.h"

__attribute__((init_priority(1001))) platform::ProcessMutex packageAccessMutex;
__attribute__((init_priority(1002))) PasswordCache passwordCache;

namespace {

std::atomic<bool> passwordCacheEnabled{true};
std::atomic<PackageOpener*> packageOpener{nullptr};

const char* OpenFailureMessage(HRESULT hr) {
  switch (hr) {
    case STG_E_FILENOTFOUND:
    case STG_E_PATHNOTFOUND:
      return "File not found";
    case STG_E_ACCESSDENIED:
      return "Access to file denied";
    case STG_E_SHAREVIOLATION:
    case STG_E_LOCKVIOLATION:
      return "File is open and locked by another process";
    case STG_E_INVALIDNAME:
      return "Invalid file name";
    default:
      return "Unable to open storage file";
  }
}

// Whatever goes wrong opening a package or reading its settings ends the
// request with the one page for a package that cannot be checked.
template <typename Open>
auto OpenOrRefuse(const Open& open) {
  try {
    return open();
  } catch (...) {
    throw ErrorPage::kBadSecurityInfo;
  }
}

void ConfirmPassword(const PackageSettings& settings, const char* packagePath,
                     const char* queryPassword) {
  const bool cached = PasswordCacheEnabled();
  if (cached && passwordCache.Contains(packagePath)) return;
  if (std::strcmp(settings.password.Text(), queryPassword) != 0 &&
      AskForPassword(settings.password.Text()) != kPromptAccepted) {
    throw ErrorPage::kNoValidPassword;
  }
  if (cached) passwordCache.Accept(packagePath);
}

void FillInStartFile(WideBuffer& innerPath, const PackageSettings& settings) {
  const std::u16string_view inner(innerPath.Text());
  if (!inner.empty() && inner != u"/") return;
  if (settings.startFile.Length() == 0) throw ErrorPage::kNoStartFile;
  const WideBuffer startFile(settings.startFile);
  innerPath.Format(u"/%s", startFile.Text());
}

}  // namespace

bool PasswordCache::Contains(const char* packagePath) const {
  return accepted.find(std::string_view(packagePath)) != accepted.end();
}

void PasswordCache::Accept(const char* packagePath) { accepted.emplace(packagePath); }

void SetPasswordCacheEnabled(bool enabled) { passwordCacheEnabled.store(enabled); }

bool PasswordCacheEnabled() { return passwordCacheEnabled.load(); }

PackageLock::PackageLock(const char* packagePath) : mutex_(PackageMutexName(packagePath).c_str()) {
  mutex_.Lock();
}

PackageLock::~PackageLock() { mutex_.Unlock(); }

std::string PackageMutexName(const char* packagePath) {
  std::string name(packagePath);
  for (char& c : name) {
    c = AsciiUpper(c);
    if (c == '\\') c = '/';
  }
  return name;
}

void SetPackageOpener(PackageOpener* opener) { packageOpener.store(opener); }

void ApplySettings(ProtocolHandler& request, const PackageSettings& settings,
                   const char* packagePath, const char* queryPassword) {
  request.SetPackageVersion(std::strtod(settings.versionText.Text(), nullptr));
  if (settings.passwordRequired) ConfirmPassword(settings, packagePath, queryPassword);
  FillInStartFile(request.InnerPath(), settings);
}

void CheckPackageAccess(ProtocolHandler& request, const char* packagePath,
                        const char* queryPassword) {
  if (PackageOpener* opener = packageOpener.load()) {
    std::unique_ptr<OpenedPackage> opened = OpenOrRefuse([&] { return opener->Open(packagePath); });
    // The lock guards the process's password cache alone.
    std::optional<platform::MutexLock> lock;
    if (PasswordCacheEnabled()) lock.emplace(packageAccessMutex);
    ApplySettings(request, opened->Settings(), packagePath, queryPassword);
    request.AdoptOpenedPackage(std::move(opened));
    return;
  }
  const platform::MutexLock lock(packageAccessMutex);
  PackageSettings settings;
  OpenOrRefuse([&] { OpenPackage(settings, packagePath); });
  ApplySettings(request, settings, packagePath, queryPassword);
}

void OpenPackage(PackageSettings& settings, const char* packagePath) {
  const PackageLock lock(packagePath);
  const WideBuffer path(packagePath);
  std::unique_ptr<platform::Storage> root;
  const HRESULT hr = platform::OpenStorageFile(path.Text(), STGM_READ | STGM_SHARE_EXCLUSIVE, root);
  if (FAILED(hr)) throw MessageFailure{OpenFailureMessage(hr)};
  LoadSettings(settings, *root);
}
