// The HTTP routing of `ambrel serve`: the token and the session cookie, the
// index page, the password form, and every other path run through the
// handler's request path, confined to the served folder. Plain files go out
// from their descriptor; packages are kept open between requests. The
// routing is server.cpp; a document's answer documents.cpp, and its
// password flow password_flow.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ambrel/serve/answers.h"
#include "tools/ambrel/serve/guesses.h"
#include "tools/ambrel/serve/http.h"
#include "tools/ambrel/serve/index_titles.h"
#include "tools/ambrel/serve/memory_budget.h"
#include "tools/ambrel/serve/origins.h"
#include "tools/ambrel/serve/packages.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/root.h"
#include "tools/ambrel/serve/search.h"
#include "tools/ambrel/serve/server_key.h"
#include "tools/ambrel/serve/session.h"
#include "tools/ambrel/serve/streamed_body.h"

struct StreamSource;

struct ServeLimits {
  HttpLimits http;
  // Sessions whose given passwords are kept in memory.
  std::size_t maxSessions = 1024;
  std::size_t maxPackagesPerSession = 256;
  // The decoded bytes the process holds in all: bodies being decoded, sent
  // and cached. A cache bound larger than this is cut to it.
  std::size_t memoryBytes = 512 * 1024 * 1024;
  std::size_t cacheBytes = 64 * 1024 * 1024;
  // A body that decodes to more than `largeBodyBytes` is a large decode: it
  // leaves its worker's seat to the answers behind it and waits for one of
  // `largeDecodes` turns, held while it decodes and sends, so that large
  // decodes hold at most that many processors, and large bodies besides the
  // cache's are at most that many. At most
  // `largeDecodesWaiting` wait for a turn; past that the answer is 503.
  std::size_t largeBodyBytes = 1024 * 1024;
  std::size_t largeDecodes = 4;
  std::size_t largeDecodesWaiting = 256;
  // For tests only: while this file exists, large decodes that have their
  // turn wait before they go on (empty: never).
  std::filesystem::path holdLargeDecodesWhile;
  SearchLimits search;
  // How long a session cookie lasts unused; one in use is renewed.
  std::chrono::seconds sessionLife{30 * 24 * 3600};
  // A browser's own visit to a package's HTML page gets the bar above it
  // (see viewer.h).
  bool documentBar = true;
};

class ServeServer {
 public:
  // `realRoot` is the served folder's real path; the access token, the
  // documents' host names and the session cookies are derived from `secret`
  // with the folder and the port, so they stay the same across restarts.
  ServeServer(std::filesystem::path realRoot, const ServerSecret& secret,
              const ServeLimits& limits = {});
  // Several folders, each under a short name of its own as the first
  // segment of its paths; more may be added while serving (AddFolder). The
  // derived values name the folders given here.
  ServeServer(const std::vector<std::filesystem::path>& realRoots, const ServerSecret& secret,
              const ServeLimits& limits = {});
  ~ServeServer();
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for a free one); the port bound, or -1.
  int Bind(int port);
  // Serves on its own threads until Stop; false when the server cannot run.
  bool Start();
  void Stop();
  // Why Bind or Start failed, as an errno: the served folder's open, else
  // the socket's or the threads'; 0 when the system gave no reason.
  int LastError() const { return root_.IsOpen() ? http_.LastError() : root_.OpenError(); }
  // The secret a browser shows once to open a session; known once bound.
  const std::string& Token() const { return token_; }
  const ServedRoot& Root() const { return root_; }

  // Serves one more folder (its real path) when the folders are named: its
  // name, or nothing (errno set) when it cannot be served.
  std::optional<std::string> AddFolder(const std::filesystem::path& realRoot);
  // An address that logs a browser in once, within a minute, and opens
  // `decodedPath` (a path of the index's origin) there.
  std::string OneTimeLink(const std::string& decodedPath);
  // When the last request came (or the server started).
  std::chrono::steady_clock::time_point LastActivity() const;

 private:
  ServeServer(const std::vector<std::filesystem::path>& realRoots, bool named,
              const ServerSecret& secret, const ServeLimits& limits);

  // A redirect to `ownPath` (a path and query) of the index's origin.
  void RedirectToIndex(HttpResponse& response, const std::string& ownPath) const;
  // The session the request's cookies hold for `scope` ("" for the index,
  // else the document's path); a cookie renewed on `response` when it is
  // getting old.
  std::optional<Session> SessionOf(const HttpRequest& request, const std::string& scope,
                                   HttpResponse& response) const;
  void SetSessionCookie(HttpResponse& response, const std::string& value) const;
  // True when a POST comes from a password form this server gave the
  // session: from its own origin, with the session's form token.
  bool IsOwnFormPost(const HttpRequest& request, const Session& session) const;
  // The document's path below the root, as origins and forms name it.
  std::string NameOf(const MappedRequest& mapped) const;
  // A request path mapped below the folder its first segment names (or the
  // one folder).
  MappingResult MapPath(std::string_view decodedPath, std::string_view query) const;
  // The request path mapped; nothing when `response` already answers it (a
  // refusal, or the redirect that adds a package's slash).
  std::optional<MappedRequest> Mapped(const HttpRequest& request, HttpResponse& response) const;
  bool HandleIndexOrigin(const HttpRequest& request, HttpResponse& response, bool mayWait);
  bool HandleDocumentOrigin(const HttpRequest& request, const std::string& label,
                            HttpResponse& response, bool mayWait);
  // The document's answer for a request of its own origin with a session
  // (`framed`: its marker taken out): under the bar when the browser opens
  // an HTML page in its window.
  bool ServeDocument(const HttpRequest& request, bool framed, const MappedRequest& mapped,
                     const Session& session, HttpResponse& response, bool mayWait);
  // Whether the core will answer `mapped` for `session` with an HTML page,
  // as far as the package tells without decoding it: the page's stream is
  // there, its name's type is HTML, and no password is missing.
  bool FrameShowsHtmlPage(const MappedRequest& mapped, const Session& session);
  bool HandleAndLog(const HttpRequest& request, HttpResponse& response, bool mayWait);
  // An error page of the server's, or the handler's, with the links to go
  // on from: the start page of the package the request was in, and the
  // index.
  void AddWayBack(const HttpRequest& request, HttpResponse& response) const;
  // The index's lines for `session`, a section for each folder: each
  // package's size, its lock mark, and
  // its title as far as the session may see it. Titles not yet known are
  // read until the index has taken its time for them; the rest come on a
  // later load.
  std::vector<IndexSection> IndexSections(const Session& session);
  // What is known of the package `relative` (real path `real`) at
  // `version`, its title read now when `mayRead` and the session may see it.
  KnownPackage KnownOf(const std::string& relative, const std::string& real,
                       const FileVersion& version, const Session& session, bool admitted,
                       bool mayRead);
  // Whether `real` opens as a package and asks a password, kept by version.
  KnownPackage SettingsOf(const std::string& relative, const std::string& real,
                          const FileVersion& version);
  // The start page's title of the package `relative`, decoded as a request
  // for it would be and within a bound of bytes; nothing when it has none
  // or cannot be read.
  std::optional<std::string> StartPageTitle(const std::string& relative, const std::string& real,
                                            bool admitted);
  bool Handle(const HttpRequest& request, HttpResponse& response, bool mayWait);
  // /search and /suggest, on the side workers.
  bool HandleSearch(const HttpRequest& request, const Session& session, HttpResponse& response,
                    bool mayWait);
  bool ServeThroughHandler(const HttpRequest& request, const MappedRequest& mapped,
                           const Session& session, HttpResponse& response, bool mayWait);
  // The handler's answer for a request that may offer or need a password;
  // nothing when `response` already answers it (the form, a wait, the
  // redirect after a post). `package` is the package held for the request
  // (null when it did not open), of `version`. `guarded` tells that a
  // password guards it.
  std::shared_ptr<const CachedAnswer> AnswerAskingPassword(
      const HttpRequest& request, const MappedRequest& mapped,
      std::unique_ptr<OpenedPackage> package, const std::optional<FileVersion>& version,
      const Session& session, HttpResponse& response, bool& guarded);
  // The cached answer for a package that asks no password, found without
  // waiting; nothing when a worker must look.
  std::shared_ptr<const CachedAnswer> StoredAnswer(const MappedRequest& mapped);
  // The handler's answer for `held`, a package that asks no password: from
  // the cache when it is there, else made from `held` once; `turn` gets the
  // turn of a large body this request made.
  std::shared_ptr<const CachedAnswer> PackageAnswer(const MappedRequest& mapped, HeldPackage held,
                                                    LargeDecodes::Turn& turn);
  // Answers a large stream of `held` as it decodes (with `headOnly`, its
  // headers without decoding), and a small one from its first read: true
  // when `response` is its streamed answer, or when `instead` is the answer
  // (the small stream's, the page of the memory or the turns refusing it, or
  // the body another client's decode left in the cache meanwhile; `turn`
  // the turn of a body the cache keeps); false for a stream the core
  // answers, `held` keeping its package unless its access was refused. A
  // package behind a password opens to the password `asker` (null: nobody)
  // gave, or the URL's; what it guards is kept by no cache.
  bool StreamLargeBody(const MappedRequest& mapped, bool headOnly, const Session* asker,
                       HeldPackage& held, HttpResponse& response,
                       std::shared_ptr<const CachedAnswer>& instead, LargeDecodes::Turn& turn);
  // The answer of a stream whose stored bytes all came in its first slice,
  // kept under `key` (none when empty); false when the core must answer.
  bool AnswerFirstSlice(StreamSource& source, const std::shared_ptr<RequestMemory>& memory,
                        const std::string& key, const HeldPackage& held,
                        std::shared_ptr<const CachedAnswer>& instead, LargeDecodes::Turn& turn);
  // Decodes the stream a slice at a time into `pipe`, on the request's
  // turn; a complete body that fits the cache lands there under `key`.
  void ProduceStreamedBody(StreamSource& source, BodyPipe& pipe,
                           const std::shared_ptr<RequestMemory>& memory, const std::string& key,
                           const FileVersion& version, const std::string& document);
  // The handler's answer for a mapped request, with validators of `version`
  // (the file's version it was read from, if it opened); or the page that
  // says why the memory budget could not hold its body.
  std::shared_ptr<const CachedAnswer> AnswerOf(FetchedInPlace fetched, const RequestMemory& memory,
                                               const std::optional<FileVersion>& version) const;

  // The answer to a one-time login link: a session for the browser when its
  // ticket is good, and the same path without it.
  void RedeemLogin(const HttpRequest& request, bool hasSession, HttpResponse& response);
  void NoteActivity();

  ServedRoot root_;
  const ServerSecret secret_;
  const ServeLimits limits_;
  int port_ = -1;
  // Made once the port is known: every derived value names it.
  std::unique_ptr<ServerKey> key_;
  std::unique_ptr<SessionSigner> signer_;
  std::unique_ptr<HostLabels> hosts_;
  std::string token_;
  std::string sessionCookie_;
  AdmissionStore admissions_;
  TicketStore tickets_;
  // The one-time login links handed out through the control socket.
  TicketStore logins_;
  std::atomic<std::int64_t> lastActivity_{0};
  OpenPackageCache packages_;
  // The packages the index opens for their titles: a few, so that a long
  // list pushes no document's package out of packages_.
  OpenPackageCache titlePackages_;
  IndexTitles titles_;
  LargeDecodes largeDecodes_;
  // Before the cache, whose answers release to it as they go.
  std::shared_ptr<MemoryBudget> memory_;
  AnswerCache answers_;
  // The bytes of the copies streamed bodies gather for the cache just now.
  std::atomic<std::uint64_t> gatheringBytes_{0};
  GuessLimiter guesses_;
  ServeSearch search_;
  HttpServer http_;
};
