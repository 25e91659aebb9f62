// Passwords per browser session. The handler asks its password prompt when a
// package needs a password; `ambrel serve` installs a prompt that never waits
// for anyone: it answers from the request being served, which the worker
// names around each request with a PasswordRequestScope.
#pragma once

#include <string>
#include <string_view>

#include "tools/ambrel/serve/session.h"

struct PasswordRequest {
  SessionStore* sessions = nullptr;
  std::string sessionId;
  // The real path of the package the request opens: what a session admits.
  std::string packagePath;
  // The password a form just posted, if any. Only the check reads it.
  const std::string* offeredPassword = nullptr;
  // Set by the prompt when the offered password was wrong.
  bool refused = false;
};

// Names `request` as the current thread's request for its lifetime.
class PasswordRequestScope {
 public:
  explicit PasswordRequestScope(PasswordRequest& request);
  ~PasswordRequestScope();
  PasswordRequestScope(const PasswordRequestScope&) = delete;
  PasswordRequestScope& operator=(const PasswordRequestScope&) = delete;

 private:
  PasswordRequest* previous_;
};

// The prompt handler: accepted when the session already admits the package,
// or when the offered password is the right one (the session then admits the
// package); cancelled otherwise. Unavailable outside a request scope.
int AnswerPasswordFromSession(const char* expectedPassword);
