// A request's policy: where the package files it reads are opened from, and
// how the password of a package that requires one is obtained and remembered.
// The protocol object is given one when it is made; the browser's module
// gives the password dialog and the process's password cache, the tool's
// server a policy per browser session, `ambrel cat` the terminal or a file.
#pragma once

#include <functional>
#include <memory>

#include "codec/memory_account.h"
#include "package/package_access.h"
#include "package/settings.h"

class RequestPolicy {
 public:
  virtual ~RequestPolicy() = default;

  // Opens the package at `packagePath` (here and below in the request core's
  // path form: UTF-8, '/' between names) and reads its settings. Raises
  // (anything) when either cannot be done; the request then gets the page
  // of a package that cannot be checked.
  virtual std::unique_ptr<OpenedPackage> Open(const char* packagePath) = 0;

  // Whether the request may see a package that requires a password, given
  // the URL's `queryPassword` ("" when none).
  virtual bool Admit(const char* packagePath, const PackageSettings& settings,
                     const char* queryPassword) = 0;

  // The lock that Open and Admit run under together, or null for none.
  virtual platform::ProcessMutex* SequenceLock() { return nullptr; }

  // What the request's memory streams (the stored stream and the body
  // decoded from it) charge their pages to, or null to grow as long as the
  // system lets them. A refused growth ends the body there, as memory that
  // runs out does: the host that set the account reads the refusal off it.
  virtual std::shared_ptr<MemoryAccount> Memory() { return nullptr; }
};

// Asks until the text typed equals `expectedPassword` or the user gives up;
// returns one of the kPrompt results of package/password_prompt.h.
using PasswordPromptHandler = std::function<int(const char* expectedPassword)>;

// The package file opened by its path under its lock, its settings read, and
// closed again: the stream is opened afresh when it is read.
std::unique_ptr<OpenedPackage> ReadSettingsOfPackageFile(const char* packagePath);

// The password rule of the browser: admitted at once when `cache` (may be
// null) holds the path; else when the query password equals the stored one,
// byte for byte, or `prompt` accepts. An admitted path enters `cache`.
bool AdmitByPassword(PasswordCache* cache, const PasswordPromptHandler& prompt,
                     const char* packagePath, const PackageSettings& settings,
                     const char* queryPassword);

// Files opened by path, passwords by AdmitByPassword, one sequence of the
// process at a time (packageAccessMutex): the browser's policy with the
// process's cache and the dialog, and, with other prompts or no cache, the
// tool's and the tests'.
class FileRequestPolicy final : public RequestPolicy {
 public:
  explicit FileRequestPolicy(PasswordPromptHandler prompt, PasswordCache* cache = &passwordCache);

  std::unique_ptr<OpenedPackage> Open(const char* packagePath) override;
  bool Admit(const char* packagePath, const PackageSettings& settings,
             const char* queryPassword) override;
  platform::ProcessMutex* SequenceLock() override;

 private:
  PasswordPromptHandler prompt_;
  PasswordCache* cache_;
};
