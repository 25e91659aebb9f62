#include "tools/ambrel/serve/password.h"

#include <vector>

#include "codec/text_buffer.h"
#include "package/password_prompt.h"

namespace {

thread_local PasswordRequest* currentRequest = nullptr;

// The form's text is taken as the terminal prompt takes a typed line: without
// the spaces around it.
bool MatchesExpected(const std::string& offered, const char* expected) {
  std::vector<char> text(offered.begin(), offered.end());
  text.push_back('\0');
  const std::string_view trimmed = TrimSpaces(text.data());
  const bool right = expected != nullptr && !trimmed.empty() &&
                     ConstantTimeEquals(trimmed, std::string_view(expected));
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  return right;
}

}  // namespace

PasswordRequestScope::PasswordRequestScope(PasswordRequest& request) : previous_(currentRequest) {
  currentRequest = &request;
}

PasswordRequestScope::~PasswordRequestScope() { currentRequest = previous_; }

int AnswerPasswordFromSession(const char* expectedPassword) {
  PasswordRequest* request = currentRequest;
  if (request == nullptr || request->sessions == nullptr) return kPromptUnavailable;
  if (request->sessions->IsAdmitted(request->sessionId, request->packagePath)) {
    return kPromptAccepted;
  }
  if (request->offeredPassword == nullptr) return kPromptCancelled;
  if (!MatchesExpected(*request->offeredPassword, expectedPassword)) {
    request->refused = true;
    return kPromptCancelled;
  }
  request->sessions->Admit(request->sessionId, request->packagePath);
  return kPromptAccepted;
}
