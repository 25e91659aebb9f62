// The HTTP routing of `ambrel serve`: the token and the session cookie, the
// index page, the password form, and every other path run through the
// handler's request path, confined to the served folder. Plain files go out
// from their descriptor; packages are kept open between requests.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/ambrel/serve/answers.h"
#include "tools/ambrel/serve/guesses.h"
#include "tools/ambrel/serve/http.h"
#include "tools/ambrel/serve/packages.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/root.h"
#include "tools/ambrel/serve/search.h"
#include "tools/ambrel/serve/session.h"

struct ServeLimits {
  HttpLimits http;
  std::size_t maxSessions = 1024;
  std::size_t maxPackagesPerSession = 256;
  std::size_t cacheBytes = 64 * 1024 * 1024;
  SearchLimits search;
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
  // The origin a Host header names: "" for the index's (this address or
  // localhost), a document's path for that document's own; nothing for a
  // name that is not this server's.
  std::optional<std::string> ScopeOfHost(const std::string* host) const;
  // The host of `document`'s own origin: <label>.<random>.localhost:PORT.
  std::string HostOf(const std::string& document);
  std::optional<std::string> SessionOf(const HttpRequest& request, const std::string& scope);
  // True when a POST comes from a password form this server gave the
  // session: no Origin but its own, and the session's form token.
  bool IsOwnFormPost(const HttpRequest& request, const std::string& sessionId) const;
  std::string FormTokenOf(const std::string& sessionId) const;
  // The document's path below the root, as origins and forms name it.
  std::string NameOf(const MappedRequest& mapped) const;
  // The request path mapped; nothing when `response` already answers it (a
  // refusal, or the redirect that adds a package's slash).
  std::optional<MappedRequest> Mapped(const HttpRequest& request, HttpResponse& response) const;
  bool HandleDocumentOrigin(const HttpRequest& request, const std::string& document,
                            const std::optional<std::string>& session, HttpResponse& response,
                            bool mayWait);
  bool HandleAndLog(const HttpRequest& request, HttpResponse& response, bool mayWait);
  bool Handle(const HttpRequest& request, HttpResponse& response, bool mayWait);
  // /search and /suggest, on the side workers.
  bool HandleSearch(const HttpRequest& request, const std::string& sessionId,
                    HttpResponse& response, bool mayWait);
  bool ServeThroughHandler(const HttpRequest& request, const MappedRequest& mapped,
                           const std::string& sessionId, HttpResponse& response, bool mayWait);
  // The handler's answer for a package that asks no password, from the cache
  // when it is there (made once when it is not, if `mayWait`); nothing when
  // the package cannot say, or the answer would have to be made.
  std::shared_ptr<const CachedAnswer> PackageAnswer(const MappedRequest& mapped, bool mayWait);

  const ServedRoot root_;
  const std::string token_;
  // The random part of every document's host name, so that no page can
  // know a document's origin in advance.
  const std::string originName_;
  int port_ = -1;
  std::string sessionCookie_;
  SessionStore sessions_;
  TicketStore tickets_;
  mutable std::mutex labelsMutex_;
  std::map<std::string, std::string> documentsByLabel_;
  OpenPackageCache packages_;
  AnswerCache answers_;
  GuessLimiter guesses_;
  ServeSearch search_;
  HttpServer http_;
};
