#include "tools/ambrel/serve/server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "package/request_policy.h"
#include "search/page_text.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/query.h"
#include "tools/ambrel/serve/replies.h"
#include "tools/ambrel/serve/status.h"
#include "tools/ambrel/serve/viewer.h"
#include "tools/ambrel/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kTicketKey = "ticket";
constexpr std::string_view kLoginKey = "login";
constexpr int kPackageDepth = 8;
constexpr std::size_t kMaxListed = 1000;
// The printed token: 192 bits, as hex.
constexpr std::size_t kTokenDigits = 48;
// The query that brings a browser whose document session ended to the index.
constexpr std::string_view kEndedQuery = "session=ended";
// The most of a start page decoded for its title: the title stands near its
// start, and a page cut there is read as a page's start.
constexpr std::uint64_t kTitlePageBytes = 256 * 1024;
// How long one load of the index reads titles it does not know yet; those
// left come on the next load. Whether a package asks a password is always
// read, so the lock marks are always there.
constexpr std::chrono::milliseconds kTitleReadingTime{300};
// The packages the index keeps open for their titles, and their idle roots.
constexpr std::size_t kTitlePackagesOpen = 8;
constexpr std::size_t kTitlePackageRoots = 1;
constexpr std::size_t kUsualAnswerHeaders = 12;

// The policy of the index's read of a start page: packages from the index's
// own few, and a package that asks a password seen only when the session
// had given it.
class TitleRequestPolicy final : public RequestPolicy {
 public:
  TitleRequestPolicy(OpenPackageCache& packages, bool admitted,
                     std::shared_ptr<MemoryAccount> memory)
      : packages_(packages), admitted_(admitted), memory_(std::move(memory)) {}

  std::unique_ptr<OpenedPackage> Open(const char* packagePath) override {
    return packages_.Open(packagePath);
  }
  bool Admit(const char*, const PackageSettings& settings, const char*) override {
    return !settings.passwordRequired || admitted_;
  }
  std::shared_ptr<MemoryAccount> Memory() override { return memory_; }

 private:
  OpenPackageCache& packages_;
  const bool admitted_;
  const std::shared_ptr<MemoryAccount> memory_;
};

bool IsHtmlAnswer(const HttpResponse& response) {
  const std::string* type = response.Header("Content-Type");
  return type != nullptr && type->starts_with("text/html") && response.body.bytes != nullptr;
}

void RefuseWithoutToken(HttpResponse& response) {
  Notice(response, 403, "Forbidden",
         "This browser has no session with this server, or its session has ended: open the "
         "address that 'ambrel serve' printed (it carries the access token, and stays the same "
         "for this folder and port).");
}

// A browser holds back SameSite=Strict cookies on a navigation from another
// site, the index's own hand-over to a document included; the page that
// answers such a navigation without a session opens the same address again
// from this origin, which sends them.
void ReloadFromThisOrigin(const HttpRequest& request, HttpResponse& response) {
  response.status = 200;
  response.SetHeader("Cache-Control", "no-store");
  response.SetContent(HttpBody::Text(ReloadPage(OwnPath(request.target))), kHtml);
}

// What the derived values of a server name: its one folder, or the named
// folders it started with.
std::string KeyScope(const ServedRoot& root) {
  if (!root.IsNamed()) return root.RealPath().string();
  std::string scope = "named";
  for (const ServedRoot::Folder& folder : root.Folders()) scope += '\0' + folder.realPath.string();
  return scope;
}

std::int64_t SteadyTicks(std::chrono::steady_clock::time_point at) {
  return at.time_since_epoch().count();
}

// `file`'s path below `root` when it is plainly there: `root`, a slash, and
// names that are neither empty, "." nor ".."; else "", for the library to
// work out. A document's name is made for each request.
std::string PlainPathBelow(std::string_view root, std::string_view file) {
  if (!root.ends_with('/')) {
    if (!file.starts_with(root) || file.substr(root.size(), 1) != "/") return {};
    file.remove_prefix(root.size() + 1);
  } else {
    if (!file.starts_with(root)) return {};
    file.remove_prefix(root.size());
  }
  if (file.empty()) return {};
  for (std::string_view rest = file; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return {};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) return {};
  }
  return std::string(file);
}

// Writes all of `bytes` to `fd`, however the system splits it; a failed log
// write loses the line, never the answer.
void WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The access log's line of an answer: method, path and status, written with
// one call, so that the lines of answers made at once never mix. The path is
// escaped, so that no byte of a request can forge a line; the query is never
// logged: it may carry a token or a password.
void LogAnswer(const HttpRequest& request, int status) {
  std::string line = request.method;
  line += ' ';
  line += EscapeUrlPath(request.path);
  char digits[16];
  digits[0] = ' ';
  char* const end = std::to_chars(digits + 1, digits + sizeof digits - 1, status).ptr;
  *end = '\n';
  line.append(digits, static_cast<std::size_t>(end + 1 - digits));
  WriteWhole(STDERR_FILENO, line);
}

}  // namespace

ServeServer::ServeServer(fs::path realRoot, const ServerSecret& secret, const ServeLimits& limits)
    : ServeServer({std::move(realRoot)}, false, secret, limits) {}

ServeServer::ServeServer(const std::vector<fs::path>& realRoots, const ServerSecret& secret,
                         const ServeLimits& limits)
    : ServeServer(realRoots, true, secret, limits) {}

ServeServer::ServeServer(const std::vector<fs::path>& realRoots, bool named,
                         const ServerSecret& secret, const ServeLimits& limits)
    : root_(named ? ServedRoot(realRoots) : ServedRoot(realRoots.front())),
      secret_(secret),
      limits_(limits),
      admissions_(limits.maxSessions, limits.maxPackagesPerSession),
      packages_(root_),
      titlePackages_(root_, kTitlePackagesOpen, kTitlePackageRoots),
      largeDecodes_(limits.largeDecodes, limits.largeDecodesWaiting),
      memory_(std::make_shared<MemoryBudget>(MemoryLimits::Within(limits.memoryBytes))),
      answers_(std::min(limits.cacheBytes, limits.memoryBytes)),
      search_(root_, search::DefaultCacheFolder(), limits.search),
      http_([this](const HttpRequest& request, HttpResponse& response,
                   bool mayWait) { return HandleAndLog(request, response, mayWait); },
            limits.http) {
  // The packages' tables count in the budget too; idle roots are read again
  // more cheaply than answers are decoded again, so they go first.
  packages_.ChargeTablesTo(memory_);
  titlePackages_.ChargeTablesTo(memory_);
  memory_->SetReclaimer([this](std::uint64_t wanted) {
    std::uint64_t freed = packages_.Reclaim(wanted);
    if (freed < wanted) freed += titlePackages_.Reclaim(wanted - freed);
    if (freed < wanted) answers_.Reclaim(wanted - freed);
  });
  largeDecodes_.HoldWhileExists(limits.holdLargeDecodesWhile);
  memory_->SetLargeDecodes(limits.largeBodyBytes, [this] {
    // Waiting for a turn, and the decode after it, hold no worker that a
    // page could use.
    LeaveWorkerSeat();
    return largeDecodes_.Enter();
  });
  NoteActivity();
}

std::optional<std::string> ServeServer::AddFolder(const fs::path& realRoot) {
  NoteActivity();
  return root_.Add(realRoot);
}

std::string ServeServer::OneTimeLink(const std::string& decodedPath) {
  NoteActivity();
  return hosts_->IndexAddress(EscapeUrlPath(decodedPath) + "?" + std::string(kLoginKey) + "=" +
                              logins_.Issue(decodedPath));
}

void ServeServer::NoteActivity() {
  lastActivity_.store(SteadyTicks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ServeServer::LastActivity() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastActivity_.load(std::memory_order_relaxed)));
}

ServeServer::~ServeServer() { Stop(); }

int ServeServer::Bind(int port) {
  port = http_.Bind(port);
  if (port < 0) return -1;
  port_ = port;
  key_ = std::make_unique<ServerKey>(secret_, KeyScope(root_), port_);
  signer_ = std::make_unique<SessionSigner>(*key_, limits_.sessionLife);
  hosts_ = std::make_unique<HostLabels>(*key_, port_);
  token_ = key_->Hex("token", {}, kTokenDigits);
  // Cookies do not tell ports apart: each server names its own.
  sessionCookie_ = "ambrel_session_" + std::to_string(port);
  return port;
}

bool ServeServer::Start() {
  if (!root_.IsOpen() || !key_) return false;
  return http_.Start();
}

void ServeServer::Stop() { http_.Stop(); }

void ServeServer::RedirectToIndex(HttpResponse& response, const std::string& ownPath) const {
  response.status = 303;
  response.SetHeader("Location", hosts_->IndexAddress(ownPath));
}

std::optional<Session> ServeServer::SessionOf(const HttpRequest& request, const std::string& scope,
                                              HttpResponse& response) const {
  const std::string* cookieHeader = request.Header("Cookie");
  if (cookieHeader == nullptr) return std::nullopt;
  std::optional<Session> session;
  ForEachCookieValue(*cookieHeader, sessionCookie_, [&](std::string_view value) {
    if (!session) session = signer_->Verify(value, scope);
  });
  if (session && signer_->WantsRenewal(*session)) {
    SetSessionCookie(response, signer_->Renewed(*session, scope));
  }
  return session;
}

void ServeServer::SetSessionCookie(HttpResponse& response, const std::string& value) const {
  // Host-only (no Domain), so no other origin is sent it; Strict, so no
  // other site's page makes a request that carries it.
  response.SetHeader("Set-Cookie", sessionCookie_ + "=" + value + "; Path=/; Max-Age=" +
                                       std::to_string(signer_->Life().count()) +
                                       "; HttpOnly; SameSite=Strict");
}

std::string ServeServer::NameOf(const MappedRequest& mapped) const {
  std::string below = PlainPathBelow(mapped.realRoot.native(), mapped.file.native());
  if (below.empty()) below = mapped.file.lexically_relative(mapped.realRoot).generic_string();
  return mapped.folderName.empty() ? below : mapped.folderName + "/" + below;
}

bool ServeServer::HandleAndLog(const HttpRequest& request, HttpResponse& response, bool mayWait) {
  NoteActivity();
  try {
    if (!Handle(request, response, mayWait)) return false;
  } catch (...) {
    response = HttpResponse();
    Notice(response, 500, "Internal error", "The request could not be served.");
  }
  if (response.status >= 400 && IsHtmlAnswer(response)) AddWayBack(request, response);
  LogAnswer(request, response.status);
  return true;
}

bool ServeServer::Handle(const HttpRequest& request, HttpResponse& response, bool mayWait) {
  // Room for the headers of a document's answer, so that they are not moved
  // as they come.
  response.headers.reserve(kUsualAnswerHeaders);
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // No address of this server goes to another site; within it, browsers then
  // name the posting page's origin, which the password form's check needs
  // ("no-referrer" would make it "null").
  response.SetHeader("Referrer-Policy", "same-origin");
  // A page of another name that resolves to this address (rebinding) gets
  // nothing, whatever cookie it may have.
  const std::optional<std::string> label = hosts_->LabelOfHost(request.Header("Host"));
  if (!label) {
    Notice(response, 421, "Misdirected request", "This server does not answer for that name.");
    return true;
  }
  if (IsRefusedAsCrossSite(request)) {
    Notice(response, 403, "Forbidden", "Pages of other sites may only open this server's pages.");
    return true;
  }
  if (!label->empty()) return HandleDocumentOrigin(request, *label, response, mayWait);
  return HandleIndexOrigin(request, response, mayWait);
}

bool ServeServer::HandleIndexOrigin(const HttpRequest& request, HttpResponse& response,
                                    bool mayWait) {
  std::optional<Session> session = SessionOf(request, "", response);
  if (QueryValue(request.query, kLoginKey)) {
    RedeemLogin(request, session.has_value(), response);
    return true;
  }
  // The token opens a session once; the redirect takes it out of the address
  // bar and the history.
  if (const auto offered = QueryValue(request.query, kTokenKey)) {
    if (!session) {
      if (!ConstantTimeEquals(*offered, token_)) {
        RefuseWithoutToken(response);
        return true;
      }
      SetSessionCookie(response, signer_->Issue(""));
    }
    Redirect(response, WithQuery(EscapeUrlPath(request.path),
                                 QueryWithout(request.query, {kTokenKey, kQueryPasswordKey})));
    return true;
  }
  if (!session) {
    if (ComesFromAnotherSite(request)) {
      ReloadFromThisOrigin(request, response);
    } else {
      RefuseWithoutToken(response);
    }
    return true;
  }

  if (request.path == "/search" || request.path == "/suggest" || request.path == "/random") {
    return HandleSearch(request, *session, response, mayWait);
  }
  if (request.path == "/") {
    // The listing walks the folder.
    if (!mayWait) return false;
    const IndexNotice notice =
        request.query == kEndedQuery ? IndexNotice::kDocumentSessionEnded : IndexNotice::kNone;
    response.SetContent(
        HttpBody::Text(IndexPage(IndexSections(*session), notice, search_.BeingIndexed())), kHtml);
    response.SetHeader("Cache-Control", "no-store");
    return true;
  }
  // Every document is served from a site of its own, never the index's:
  // the index hands the browser over with a ticket.
  const std::optional<MappedRequest> mapped = Mapped(request, response);
  if (!mapped) return true;
  const std::string document = NameOf(*mapped);
  const std::string query = QueryWithout(request.query, {kTokenKey, kTicketKey});
  response.status = 303;
  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader(
      "Location", "http://" + hosts_->HostOf(document) + OwnPath(EscapeUrlPath(request.path)) +
                      "?" + std::string(kTicketKey) + "=" + tickets_.Issue(document, session->id) +
                      (query.empty() ? "" : "&" + query));
  return true;
}

bool ServeServer::HandleSearch(const HttpRequest& request, const Session& session,
                               HttpResponse& response, bool mayWait) {
  // However many searches come, the workers that serve documents stay free.
  if (!mayWait) {
    response.onSideWorkers = true;
    return false;
  }
  SearchAsk ask;
  ask.json = QueryValue(request.query, "format") == "json";
  const std::optional<std::string> words = FormDecoded(QueryValue(request.query, "q").value_or(""));
  const std::optional<std::string> package = QueryValue(request.query, "package");
  if (package) ask.package = FormDecoded(*package);
  if (!words || (package && !ask.package)) {
    ServeSearch::RefuseAsk(ask, "The query or the package holds a zero byte.", response);
    return true;
  }
  ask.query = *words;
  ask.partialLastWord = QueryValue(request.query, "partial") == "1";
  if (const std::optional<std::string> start = QueryValue(request.query, "start")) {
    const std::optional<std::size_t> number = ServeSearch::StartOf(*start);
    if (!number) {
      ServeSearch::RefuseAsk(ask, "start= needs a number of results to pass over.", response);
      return true;
    }
    ask.start = *number;
  }
  const auto admits = [&](const std::string& packagePath) {
    return admissions_.AdmitsForSearch(session.id, packagePath);
  };
  if (request.path == "/search") {
    search_.AnswerSearch(ask, session.id, admits, response);
  } else if (request.path == "/random") {
    search_.AnswerRandom(ask, session.id, admits, response);
  } else {
    search_.AnswerSuggest(ask, session.id, admits, response);
  }
  return true;
}

bool ServeServer::HandleDocumentOrigin(const HttpRequest& sent, const std::string& label,
                                       HttpResponse& response, bool mayWait) {
  // The frame's marker is the server's: the document is asked without it.
  std::optional<HttpRequest> unmarked;
  if (HasFrameMarker(sent.query)) unmarked = WithoutFrameMarker(sent);
  const HttpRequest& request = unmarked ? *unmarked : sent;
  // A document's host names no path of its own: its index is the server's.
  if (request.path == "/") {
    RedirectToIndex(response, "/");
    return true;
  }
  const std::optional<MappedRequest> mapped = Mapped(request, response);
  if (!mapped) return true;
  const std::string document = NameOf(*mapped);
  if (!hosts_->IsLabelOf(document, label)) {
    // Another document's path (a link between packages), or a host of an
    // earlier secret (an old bookmark): the index hands the browser over to
    // the document's own host.
    if (IsNavigation(request)) {
      RedirectToIndex(response, WithQuery(EscapeUrlPath(request.path),
                                          QueryWithout(request.query, {kTicketKey})));
    } else {
      Notice(response, 404, "Not found", "This address names another document.");
    }
    return true;
  }
  const std::optional<Session> session = SessionOf(request, document, response);
  if (!session && ComesFromAnotherSite(request)) {
    ReloadFromThisOrigin(request, response);
    return true;
  }
  if (const auto ticket = QueryValue(request.query, kTicketKey)) {
    if (!session) {
      std::string opener;
      if (tickets_.Redeem(*ticket, document, &opener)) {
        SetSessionCookie(response, signer_->Issue(document, opener));
      } else {
        // Used or expired (an old tab, the back button): the index hands a
        // new one over.
        RedirectToIndex(response, "/?" + std::string(kEndedQuery));
        return true;
      }
    }
    Redirect(response,
             WithQuery(EscapeUrlPath(request.path), QueryWithout(request.query, {kTicketKey})));
    response.SetHeader("Cache-Control", "no-store");
    return true;
  }
  if (!session) {
    if (IsNavigation(request)) {
      // Ended, or made by another run with another secret: the index says
      // so, and opens the document again from its list.
      RedirectToIndex(response, "/?" + std::string(kEndedQuery));
    } else {
      Notice(response, 403, "Forbidden", "Open this document from the index page.");
    }
    return true;
  }
  if (!limits_.documentBar)
    return ServeThroughHandler(request, *mapped, *session, response, mayWait);
  return ServeDocument(request, unmarked.has_value(), *mapped, *session, response, mayWait);
}

bool ServeServer::ServeDocument(const HttpRequest& request, bool framed,
                                const MappedRequest& mapped, const Session& session,
                                HttpResponse& response, bool mayWait) {
  const bool window = !framed && IsTopLevelPageLoad(request);
  const auto showInViewer = [&] {
    const std::string indexAddress = hosts_->IndexAddress("/");
    ShowInViewer(ViewerPlaces{.ownTarget = OwnPath(request.target),
                              .package = NameOf(mapped),
                              .indexOrigin = indexAddress.substr(0, indexAddress.size() - 1)},
                 response);
  };
  // A page the frame will get needs no decode for the viewer: the frame's
  // request decodes it. Anything else (an error, the password form) is
  // answered as the core answers it, without the bar.
  if (window && mayWait && FrameShowsHtmlPage(mapped, session)) {
    showInViewer();
    return true;
  }
  if (!ServeThroughHandler(request, mapped, session, response, mayWait)) return false;
  if (response.status != 200 || !IsHtmlAnswer(response)) return true;
  // The same address answers a window with the viewer and a frame with the
  // page: no cache may give one for the other.
  response.SetHeader("Vary", "Sec-Fetch-Dest");
  if (window) showInViewer();
  return true;
}

void ServeServer::RedeemLogin(const HttpRequest& request, bool hasSession, HttpResponse& response) {
  const std::optional<std::string> ticket = QueryValue(request.query, kLoginKey);
  // A browser with a session already needs none: the link is spent all the
  // same, so that it logs nobody else in.
  const bool redeemed = logins_.Redeem(*ticket, request.path);
  if (!hasSession) {
    if (!redeemed) {
      Notice(response, 403, "Forbidden",
             "This link opens a browser session once, within a minute of being made: run "
             "'ambrel open' again for a new one.");
      return;
    }
    SetSessionCookie(response, signer_->Issue(""));
  }
  Redirect(response, WithQuery(EscapeUrlPath(request.path),
                               QueryWithout(request.query, {kLoginKey, kTokenKey})));
  response.SetHeader("Cache-Control", "no-store");
}

MappingResult ServeServer::MapPath(std::string_view decodedPath, std::string_view query) const {
  const std::optional<ServedRoot::SplitPath> split = root_.Split(decodedPath);
  if (!split) return MappingResult{.mapped = std::nullopt, .refusal = PathRefusal::kNoFolder};
  MappingResult mapping =
      MapRequestPath(root_, split->folder, split->rest.empty() ? "/" : split->rest, query);
  if (mapping.mapped && root_.IsNamed()) {
    mapping.mapped->folderName = split->folder.name;
    mapping.mapped->document = "/" + split->folder.name + mapping.mapped->document;
  }
  return mapping;
}

std::optional<MappedRequest> ServeServer::Mapped(const HttpRequest& request,
                                                 HttpResponse& response) const {
  MappingResult mapping = MapPath(request.path, request.query);
  if (!mapping.mapped) {
    if (mapping.refusal == PathRefusal::kNoFolder) {
      Notice(response, 404, "Not found", "No served folder has this name.");
    } else if (mapping.refusal == PathRefusal::kOutside) {
      Notice(response, 403, "Forbidden", "Only files inside the served folder are served.");
    } else {
      Notice(response, 400, "Bad request", "This path cannot name a document.");
    }
    return std::nullopt;
  }
  if (mapping.mapped->namesPackageOnly) {
    // With the '/', the start file's relative links resolve inside the package.
    Redirect(response,
             WithQuery(EscapeUrlPath(request.path) + "/",
                       QueryWithout(request.query, {kQueryPasswordKey})),
             302);
    return std::nullopt;
  }
  return std::move(mapping.mapped);
}

void ServeServer::AddWayBack(const HttpRequest& request, HttpResponse& response) const {
  // Only a document's own origin has its package's pages; a request that
  // names another document's there is sent on through the index.
  std::optional<std::string> startPath;
  const std::optional<std::string> label = hosts_->LabelOfHost(request.Header("Host"));
  if (label && !label->empty()) {
    if (const std::optional<std::string> package = PackageOfPath(request.path)) {
      startPath = "/" + EscapeUrlPath(*package) + "/";
    }
  }
  const std::string page = WithLinks(std::string_view(response.body.bytes, response.body.size),
                                     WayBackLinks(startPath, hosts_->IndexAddress("/")));
  const std::string type = *response.Header("Content-Type");
  response.SetContent(HttpBody::Text(page), type);
}

std::vector<IndexSection> ServeServer::IndexSections(const Session& session) {
  const auto readUntil = std::chrono::steady_clock::now() + kTitleReadingTime;
  std::vector<IndexSection> sections;
  std::size_t listed = 0;
  for (const ServedRoot::Folder& folder : root_.Folders()) {
    IndexSection section{.name = folder.name, .realPath = folder.realPath, .entries = {}};
    const std::string prefix = folder.name.empty() ? "" : folder.name + "/";
    for (std::string& relative :
         ListPackages(folder.realPath, kPackageDepth, kMaxListed - std::min(listed, kMaxListed))) {
      IndexEntry entry;
      // The list walks no link: the joined path is the real one, which
      // sessions admit.
      const std::string real = (folder.realPath / relative).string();
      const std::string named = prefix + relative;
      if (const std::optional<FileVersion> version = root_.VersionOf(real)) {
        entry.size = version->size;
        const bool admitted = admissions_.AdmitsForSearch(session.id, real);
        try {
          const KnownPackage known = KnownOf(named, real, *version, session, admitted,
                                             std::chrono::steady_clock::now() < readUntil);
          entry.locked = known.opened && known.passwordRequired && !admitted;
          if (!entry.locked) entry.title = known.title;
        } catch (...) {
          // A package that cannot be read keeps its plain line.
        }
      }
      entry.path = named;
      section.entries.push_back(std::move(entry));
    }
    listed += section.entries.size();
    sections.push_back(std::move(section));
  }
  return sections;
}

KnownPackage ServeServer::KnownOf(const std::string& relative, const std::string& real,
                                  const FileVersion& version, const Session& session, bool admitted,
                                  bool mayRead) {
  KnownPackage known = SettingsOf(relative, real, version);
  if (!known.opened) return known;
  if (!known.passwordRequired) {
    if (!known.titleRead && mayRead) {
      known.title = StartPageTitle(relative, real, false);
      known.titleRead = true;
      titles_.Put(relative, version, known);
    }
    return known;
  }
  if (!admitted) return known;
  // What a password guards is kept for the session that gave it alone.
  const std::string own = session.id + '\0' + relative;
  if (std::optional<KnownPackage> read = titles_.Find(own, version)) return *read;
  if (mayRead) {
    known.title = StartPageTitle(relative, real, true);
    known.titleRead = true;
    titles_.Put(own, version, known);
  }
  return known;
}

KnownPackage ServeServer::SettingsOf(const std::string& relative, const std::string& real,
                                     const FileVersion& version) {
  if (std::optional<KnownPackage> known = titles_.Find(relative, version)) return *known;
  KnownPackage known;
  std::optional<HeldPackage> held = titlePackages_.Hold(real);
  known.opened = held.has_value();
  known.passwordRequired = held && held->passwordRequired;
  // Kept under the version that was opened, whatever the file is by now.
  titles_.Put(relative, held ? held->version : version, known);
  return known;
}

std::optional<std::string> ServeServer::StartPageTitle(const std::string& relative,
                                                       const std::string& real, bool admitted) {
  const MappingResult mapping = MapPath("/" + relative + "/", "");
  if (!mapping.mapped || !mapping.mapped->isPackage) return std::nullopt;
  std::optional<HeldPackage> held = titlePackages_.Hold(real);
  if (!held) return std::nullopt;
  const auto memory =
      std::make_shared<CappedMemory>(std::make_shared<RequestMemory>(memory_), kTitlePageBytes);
  TitleRequestPolicy policy(titlePackages_, admitted, memory);
  const FetchedInPlace fetched =
      FetchRequestInPlace(RequestOf(*mapping.mapped, std::move(held->package)), policy);
  if (HttpStatusFor(fetched) != 200 || !fetched.mimeType.starts_with("text/html")) {
    return std::nullopt;
  }
  search::PageText page;
  const search::PageExtent extent =
      memory->Refused() ? search::PageExtent::kStart : search::PageExtent::kWhole;
  if (!search::ExtractHtmlText(fetched.body.bytes, page, extent) || page.title.empty()) {
    return std::nullopt;
  }
  return BoundedTitle(page.title);
}
