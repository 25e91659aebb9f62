// The HTTP routing of `ambrel serve`: the token and the session cookie, the
// index page, the password form, and every other path run through the
// handler's request path, confined to the served folder. Plain files go out
// from their descriptor; packages are kept open between requests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/ambrel/serve_answers.h"
#include "tools/ambrel/serve_guesses.h"
#include "tools/ambrel/serve_http.h"
#include "tools/ambrel/serve_packages.h"
#include "tools/ambrel/serve_paths.h"
#include "tools/ambrel/serve_root.h"
#include "tools/ambrel/serve_session.h"

struct ServeLimits {
  HttpLimits http;
  std::size_t maxSessions = 64;
  std::size_t maxPackagesPerSession = 256;
  std::size_t cacheBytes = 64 * 1024 * 1024;
};

class ServeServer {
 public:
  // `realRoot` is the served folder's real path; `token` the secret a browser
  // shows once to open a session.
  ServeServer(std::filesystem::path realRoot, std::string token, const ServeLimits& limits = {});
  ~ServeServer();
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for a free one); the port bound, or -1.
  int Bind(int port);
  // Serves on its own threads until Stop; false when the server cannot run.
  bool Start();
  void Stop();
  const std::string& Token() const { return token_; }

 private:
  // As HttpHandler: false when the request would wait and `mayWait` is not
  // set.
  // True when a Host header names this server: its address or localhost,
  // with its port or none.
  bool IsOwnHost(const std::string* host) const;
  bool IsOwnOrigin(std::string_view origin) const;
  // True when a POST comes from a password form this server gave the
  // session: no foreign Origin, and the session's form token.
  bool IsOwnFormPost(const HttpRequest& request, const std::string& sessionId) const;
  std::string FormTokenOf(const std::string& sessionId) const;
  // The package's name as the password form shows it.
  std::string NameOf(const MappedRequest& mapped) const;
  bool HandleAndLog(const HttpRequest& request, HttpResponse& response, bool mayWait);
  bool Handle(const HttpRequest& request, HttpResponse& response, bool mayWait);
  bool ServeThroughHandler(const HttpRequest& request, const std::string& sessionId,
                           HttpResponse& response, bool mayWait);
  // The handler's answer for a package that asks no password, from the cache
  // when it is there (made once when it is not, if `mayWait`); nothing when
  // the package cannot say, or the answer would have to be made.
  std::shared_ptr<const CachedAnswer> PackageAnswer(const MappedRequest& mapped, bool mayWait);

  const std::filesystem::path realRoot_;
  const ServedRoot root_;
  const std::string token_;
  int port_ = -1;
  std::string sessionCookie_;
  SessionStore sessions_;
  OpenPackageCache packages_;
  AnswerCache answers_;
  GuessLimiter guesses_;
  HttpServer http_;
};
