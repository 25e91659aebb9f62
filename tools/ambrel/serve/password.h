// The request policy of one request of `ambrel serve`. Packages come from the
// server's open packages (each confined to the served folder), and nobody is
// ever asked for a password: a package that requires one is admitted when the
// browser session gave its password before, or when the request's form offers
// the right one (the session then admits the package from there on).
#pragma once

#include <memory>
#include <string>

#include "codec/text_buffer.h"
#include "package/request_policy.h"
#include "tools/ambrel/serve/packages.h"
#include "tools/ambrel/serve/session.h"

class SessionRequestPolicy final : public RequestPolicy {
 public:
  // `admissions` may be null for a request that must not need a password.
  // `packagePath` is the real path of the package the request opens: what a
  // session admits. `offeredPassword` is what a form just posted, or null;
  // only the check reads it. `memory` is what the request's bodies are
  // charged to.
  SessionRequestPolicy(OpenPackageCache& packages, AdmissionStore* admissions, Session session,
                       std::string packagePath, const std::string* offeredPassword,
                       std::shared_ptr<MemoryAccount> memory);

  std::unique_ptr<OpenedPackage> Open(const char* packagePath) override;
  bool Admit(const char* packagePath, const PackageSettings& settings,
             const char* queryPassword) override;
  std::shared_ptr<MemoryAccount> Memory() override { return memory_; }

  // Whether the offered password was tried and was wrong.
  bool Refused() const { return refused_; }
  // Whether the package asked for a password: what it gives is then kept
  // by no cache.
  bool Guarded() const { return guarded_; }

 private:
  int AnswerFromSession(const char* expectedPassword);

  OpenPackageCache& packages_;
  AdmissionStore* admissions_;
  Session session_;
  std::string packagePath_;
  const std::string* offeredPassword_;
  std::shared_ptr<MemoryAccount> memory_;
  bool refused_ = false;
  bool guarded_ = false;
};

// The URL's password (UTF-8, as the request's mapping read it) in the form
// the core hands it to the access check.
NarrowBuffer AccessCheckPassword(const std::string& queryPassword);

// Runs the access check alone, decoding nothing, for `innerPath` (UTF-8) of
// the package at `packagePath` (`package` when it is open already, else
// `policy` opens it): false only when a password is missing or wrong, as
// the core's answer would say; any other refusal is the core's to explain.
bool PasswordLetsThrough(SessionRequestPolicy& policy, const std::string& packagePath,
                         const std::string& queryPassword, const std::string& innerPath,
                         std::unique_ptr<OpenedPackage> package);
