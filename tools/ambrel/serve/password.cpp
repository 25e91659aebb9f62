/*
 * Decides whether one request may read a protected package, without prompting anyone. Admit hands
 * the core's password check a callback, AnswerFromSession, which answers from the session's
 * earlier admissions or from the posted password and records a new admission. PasswordLetsThrough
 * runs that check alone and reduces its outcome to a yes or no. Refused and Guarded have meaning
 * only after the check has run.
 */
#include "tools/ambrel/serve/password.h"

#include <utility>
#include <vector>

#include "codec/text_buffer.h"
#include "package/package_access.h"
#include "package/password_prompt.h"
#include "tools/ambrel/text.h"

namespace {

// The form's text is taken as the terminal prompt takes a typed line: without
// the spaces around it.
bool MatchesExpected(const std::string& offered, const char* expected) {
  std::vector<char> text(offered.begin(), offered.end());
  text.push_back('\0');
  const std::string_view trimmed = TrimSpaces(text.data());
  // A null expected password or a blank offer matches nothing; the null test must precede the view
  // made from it. The result is taken before the scrub, which wipes the bytes `trimmed` looks at.
  const bool right = expected != nullptr && !trimmed.empty() &&
                     ConstantTimeEquals(trimmed, std::string_view(expected));
  Scrub(text.data(), text.size());
  return right;
}

}  // namespace

// The offered password is kept as a pointer, so the caller's string must stay alive and unscrubbed
// until the check is over.
SessionRequestPolicy::SessionRequestPolicy(OpenPackageCache& packages, AdmissionStore* admissions,
                                           Session session, std::string packagePath,
                                           const std::string* offeredPassword,
                                           std::shared_ptr<MemoryAccount> memory)
    : packages_(packages),
      admissions_(admissions),
      session_(std::move(session)),
      packagePath_(std::move(packagePath)),
      offeredPassword_(offeredPassword),
      memory_(std::move(memory)) {}

std::unique_ptr<OpenedPackage> SessionRequestPolicy::Open(const char* packagePath) {
  return packages_.Open(packagePath);
}

bool SessionRequestPolicy::Admit(const char* packagePath, const PackageSettings& settings,
                                 const char* queryPassword) {
  guarded_ = settings.passwordRequired;
  // Each browser session gives a package's password for itself: nothing is
  // remembered for the process.
  return AdmitByPassword(
      nullptr, [this](const char* expected) { return AnswerFromSession(expected); }, packagePath,
      settings, queryPassword);
}

// An earlier admission wins before the offer is read. A missing offer and a wrong one both cancel,
// but only the wrong one sets refused_, which AnswerAskingPassword turns into 403 instead of 401.
int SessionRequestPolicy::AnswerFromSession(const char* expectedPassword) {
  if (admissions_ == nullptr) return kPromptUnavailable;
  if (admissions_->IsAdmitted(session_.id, packagePath_)) return kPromptAccepted;
  if (offeredPassword_ == nullptr) return kPromptCancelled;
  if (!MatchesExpected(*offeredPassword_, expectedPassword)) {
    refused_ = true;
    return kPromptCancelled;
  }
  admissions_->Admit(session_, packagePath_);
  return kPromptAccepted;
}

NarrowBuffer AccessCheckPassword(const std::string& queryPassword) {
  return QueryPasswordForAccess(Text16FromUtf8(queryPassword).c_str());
}

bool PasswordLetsThrough(SessionRequestPolicy& policy, const std::string& packagePath,
                         const std::string& queryPassword, const std::string& innerPath,
                         std::unique_ptr<OpenedPackage> package) {
  try {
    CheckPackageAccess(policy, packagePath.c_str(), AccessCheckPassword(queryPassword).Text(),
                       Text16FromUtf8(innerPath), std::move(package));
  } catch (const PackageRefusal& refusal) {
    // True here does not mean that the page can be read, only that the password was not the
    // obstacle.
    return refusal.reason != AccessRefusal::kNoValidPassword;
  }
  return true;
}
