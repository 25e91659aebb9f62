/*
 * Reads a package's settings for a request and decides whether its password lets the request in.
 * Open returns an object holding only the settings; Admit takes these with the policy's own prompt
 * and cache to the shared password rule.
 */
#include "package/request_policy.h"

#include <cstring>
#include <memory>
#include <utility>

#include "package/password_prompt.h"

namespace {

// The settings of a package that was closed again once they were read.
class ClosedPackage final : public OpenedPackage {
 public:
  const PackageSettings& Settings() const override { return settings_; }
  platform::Storage* Root() override { return nullptr; }
  // Reachable only through the concrete type: once returned as an OpenedPackage, the settings are
  // read-only.
  PackageSettings& Fill() { return settings_; }

 private:
  PackageSettings settings_;
};

}  // namespace

std::unique_ptr<OpenedPackage> ReadSettingsOfPackageFile(const char* packagePath) {
  auto package = std::make_unique<ClosedPackage>();
  OpenPackage(package->Fill(), packagePath);
  return package;
}

bool AdmitByPassword(PasswordCache* cache, const PasswordPromptHandler& prompt,
                     const char* packagePath, const PackageSettings& settings,
                     const char* queryPassword) {
  if (cache != nullptr && cache->Contains(packagePath)) return true;
  // The prompt runs only when the query password differs: stored "abc" with query "abc" asks
  // nobody, with "" it asks. Cancelled and unavailable both refuse, and a refusal is not cached.
  if (std::strcmp(settings.password.Text(), queryPassword) != 0 &&
      prompt(settings.password.Text()) != kPromptAccepted) {
    return false;
  }
  if (cache != nullptr) cache->Accept(packagePath);
  return true;
}

// The cache is borrowed, never deleted here, so it must outlive the policy.
FileRequestPolicy::FileRequestPolicy(PasswordPromptHandler prompt, PasswordCache* cache)
    : prompt_(std::move(prompt)), cache_(cache) {}

std::unique_ptr<OpenedPackage> FileRequestPolicy::Open(const char* packagePath) {
  return ReadSettingsOfPackageFile(packagePath);
}

bool FileRequestPolicy::Admit(const char* packagePath, const PackageSettings& settings,
                              const char* queryPassword) {
  return AdmitByPassword(cache_, prompt_, packagePath, settings, queryPassword);
}

platform::ProcessMutex* FileRequestPolicy::SequenceLock() { return &packageAccessMutex; }
