#include "tools/ambrel/serve/server.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codec/ascii.h"
#include "codec/mime_types.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/status.h"
#include "tools/ambrel/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenKey = "token";
constexpr std::string_view kTicketKey = "ticket";
constexpr std::string_view kQueryPasswordKey = "ambpswd";
constexpr int kPackageDepth = 8;
constexpr std::size_t kMaxListed = 1000;
constexpr const char* kHtml = "text/html; charset=utf-8";
// The printed token: 192 bits, as hex.
constexpr std::size_t kTokenDigits = 48;
// The keyed hash in a document's host label: 128 bits, as hex.
constexpr std::size_t kLabelDigits = 32;
// The query that brings a browser whose document session ended to the index.
constexpr std::string_view kEndedQuery = "session=ended";
// When a request that found the memory budget full may ask again.
constexpr int kBusyRetrySeconds = 1;

std::string_view KeyOf(std::string_view pair) { return pair.substr(0, pair.find('=')); }

// Calls `visit` with each non-empty pair of a query or form text.
void ForEachPair(std::string_view text, const std::function<void(std::string_view)>& visit) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (!pair.empty()) visit(pair);
  }
}

// The raw query without the pairs whose key is one of `keys` (any letter
// case), so that neither the token nor a password goes into a URL the server
// makes.
std::string QueryWithout(std::string_view query, std::initializer_list<std::string_view> keys) {
  std::string kept;
  ForEachPair(query, [&](std::string_view pair) {
    for (std::string_view key : keys) {
      if (EqualsIgnoringAsciiCase(KeyOf(pair), key)) return;
    }
    if (!kept.empty()) kept.push_back('&');
    kept.append(pair);
  });
  return kept;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  std::optional<std::string> value;
  ForEachPair(query, [&](std::string_view pair) {
    if (KeyOf(pair) == key && pair.size() > key.size()) {
      value = std::string(pair.substr(key.size() + 1));
    }
  });
  return value;
}

// A form field's text: '+' for a space, then the escapes.
std::string FormDecoded(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  std::string decoded = DecodePercentEscapes(spaced);
  Scrub(spaced);
  return decoded;
}

std::string WithQuery(std::string path, const std::string& query) {
  if (!query.empty()) path += "?" + query;
  return path;
}

// A request path may start with several slashes, which a browser would read
// as another host's name ("//evil.example/"): a path of this server's
// locations always starts with exactly one.
std::string OwnPath(std::string_view path) {
  std::string own = "/";
  own += path.substr(std::min(path.find_first_not_of('/'), path.size()));
  return own;
}

// A redirect to a path of this origin.
void Redirect(HttpResponse& response, std::string_view path, int status = 303) {
  response.status = status;
  response.SetHeader("Location", OwnPath(path));
}

void Notice(HttpResponse& response, int status, std::string_view title, std::string_view text) {
  response.status = status;
  response.SetContent(HttpBody::Text(NoticePage(title, text)), kHtml);
}

void RefuseWithoutToken(HttpResponse& response) {
  Notice(response, 403, "Forbidden",
         "This browser has no session with this server, or its session has ended: open the "
         "address that 'ambrel serve' printed (it carries the access token, and stays the same "
         "for this folder and port).");
}

// The browser's own word (fetch metadata) on where a request comes from; a
// client that sends none (curl) is taken as a user's own.
bool ComesFromAnotherSite(const HttpRequest& request) {
  const std::string* site = request.Header("Sec-Fetch-Site");
  return site != nullptr && (*site == "cross-site" || *site == "same-site");
}

bool IsNavigation(const HttpRequest& request) {
  const std::string* mode = request.Header("Sec-Fetch-Mode");
  return mode == nullptr || *mode == "navigate";
}

bool IsTopLevel(const HttpRequest& request) {
  const std::string* destination = request.Header("Sec-Fetch-Dest");
  return destination == nullptr || *destination == "document";
}

// What a page of another site may make of this server: open a page of it at
// the top, nothing more. Its scripts, styles, images, fetches and frames
// are refused before any state is made.
bool IsRefusedAsCrossSite(const HttpRequest& request) {
  return ComesFromAnotherSite(request) && !(IsNavigation(request) && IsTopLevel(request));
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

// The type of a handler answer, as the browser's handler gives it.
std::string FetchedType(const FetchOutcome& fetched) {
  if (fetched.message) return "text/plain";
  if (fetched.errorPage != 0) return "text/html";
  if (fetched.mimeType.empty()) return "application/octet-stream";
  return fetched.mimeType;
}

SharedBody SharedText(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  SharedBody body;
  body.bytes = {reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size()};
  body.heldBytes = owner->size();
  body.owner = std::move(owner);
  return body;
}

std::string Megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A body that the memory budget could not hold. Too large is for good with
// this budget: 507 (the server cannot hold what the answer needs), which
// asks for no retry. Busy is for now: 503 with a time to come back.
std::shared_ptr<const CachedAnswer> MemoryRefusalAnswer(MemoryRefusal refusal,
                                                        const MemoryLimits& limits,
                                                        std::uint64_t largestBody) {
  auto answer = std::make_shared<CachedAnswer>();
  answer->type = kHtml;
  const std::string budget = "--memory-mb " + std::to_string(limits.totalBytes >> 20);
  if (refusal == MemoryRefusal::kTooLarge) {
    answer->status = 507;
    answer->body = SharedText(NoticePage(
        "Too large for this server",
        "This stream decodes to more than the server's memory budget lets one answer hold (" +
            Megabytes(largestBody) + " of " + budget +
            "). Start 'ambrel serve' again with a larger --memory-mb to read it."));
  } else {
    answer->status = 503;
    answer->retryAfterSeconds = kBusyRetrySeconds;
    answer->body =
        SharedText(NoticePage("Server busy", "Other answers hold the server's memory budget (" +
                                                 budget + ") just now. Try again in a moment."));
  }
  return answer;
}

std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

// The last value of field `name` that a form posted, if this is such a post.
std::optional<std::string> PostedField(const HttpRequest& request, std::string_view name) {
  if (request.method != "POST") return std::nullopt;
  std::optional<std::string> value;
  ForEachPair(request.body, [&](std::string_view pair) {
    if (FormDecoded(KeyOf(pair)) != name) return;
    const std::size_t equals = pair.find('=');
    if (value) Scrub(*value);
    value = FormDecoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
  });
  return value;
}

std::optional<std::string> PostedPassword(const HttpRequest& request) {
  return PostedField(request, "password");
}

bool HasKey(std::string_view query, std::string_view key) {
  bool found = false;
  ForEachPair(query, [&](std::string_view pair) {
    found = found || EqualsIgnoringAsciiCase(KeyOf(pair), key);
  });
  return found;
}

// A path for the log: escaped, so that no byte of a request can forge a line.
std::string LoggedPath(const std::string& path) { return EscapeUrlPath(path); }

std::string HttpDate(std::int64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// A strong validator of what `name` gives in the file of `identity`: it
// changes when the file does.
std::string EntityTag(const FileVersion& identity, std::string_view name) {
  char text[128];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx-%llx-%zx\"",
                static_cast<unsigned long long>(identity.device),
                static_cast<unsigned long long>(identity.inode),
                static_cast<unsigned long long>(identity.size),
                static_cast<unsigned long long>(identity.modifiedNanoseconds),
                std::hash<std::string_view>{}(name));
  return text;
}

void SetValidators(HttpResponse& response, const FileVersion& identity, std::string_view name) {
  response.SetHeader("ETag", EntityTag(identity, name));
  response.SetHeader("Last-Modified", HttpDate(identity.modifiedNanoseconds));
  response.SetHeader("Cache-Control", "private");
}

// The MIME type the handler gives a plain file, from the last part of its name.
std::string PlainFileType(const std::string& requestPath) {
  const std::string_view name = std::string_view(requestPath).substr(requestPath.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::u16string extension = Text16FromUtf8(name.substr(dot + 1));
  const std::string type = Utf8FromText16(MimeTypeForExtension(extension.c_str()));
  return type.empty() ? "application/octet-stream" : type;
}

// A regular file answered from its descriptor, opened beneath the root and
// never read into memory; false for anything else (missing, a folder, a FIFO,
// a device, a way out).
bool ServeRegularFile(const ServedRoot& root, const fs::path& file, const std::string& requestPath,
                      HttpResponse& response) {
  platform::UniqueFd descriptor = root.OpenFile(file.native());
  if (!descriptor) return false;
  const std::optional<FileVersion> identity = platform::IdentityOfOpenFile(descriptor.Get());
  if (!identity) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(identity->size);
  response.SetContent(HttpBody::File(std::move(descriptor), size), PlainFileType(requestPath));
  SetValidators(response, *identity, "");
  return true;
}

}  // namespace

ServeServer::ServeServer(fs::path realRoot, const ServerSecret& secret, const ServeLimits& limits)
    : root_(std::move(realRoot)),
      secret_(secret),
      limits_(limits),
      admissions_(limits.maxSessions, limits.maxPackagesPerSession),
      packages_(root_),
      memory_(std::make_shared<MemoryBudget>(MemoryLimits::Within(limits.memoryBytes))),
      answers_(std::min(limits.cacheBytes, limits.memoryBytes)),
      search_(root_, search::DefaultCacheFolder(), limits.search),
      http_([this](const HttpRequest& request, HttpResponse& response,
                   bool mayWait) { return HandleAndLog(request, response, mayWait); },
            limits.http) {
  memory_->SetReclaimer([this](std::uint64_t wanted) { answers_.Reclaim(wanted); });
}

ServeServer::~ServeServer() { Stop(); }

int ServeServer::Bind(int port) {
  port = http_.Bind(port);
  if (port < 0) return -1;
  port_ = port;
  key_ = std::make_unique<ServerKey>(secret_, root_.RealPath().string(), port_);
  signer_ = std::make_unique<SessionSigner>(*key_, limits_.sessionLife);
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

std::optional<std::string> ServeServer::LabelOfHost(const std::string* host) const {
  if (host == nullptr) return std::nullopt;
  std::string name = *host;
  for (char& c : name) c = AsciiLower(c);
  if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    if (name.substr(colon + 1) != std::to_string(port_)) return std::nullopt;
    name.resize(colon);
  }
  if (name == "127.0.0.1" || name == "localhost") return std::string();
  constexpr std::string_view kSuffix = ".localhost";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::string label = name.substr(0, name.size() - kSuffix.size());
  // One label, and one this server could have made: its keyed hash is
  // checked against the document the path names.
  const std::size_t dash = label.rfind('-');
  if (label.find('.') != std::string::npos || dash == std::string::npos ||
      label.size() - dash - 1 != kLabelDigits) {
    return std::nullopt;
  }
  return label;
}

std::string ServeServer::LabelOf(const std::string& document) const {
  // A readable part from the file's name, for the address bar; the hash
  // alone tells documents apart.
  const std::string_view fileName = std::string_view(document).substr(document.rfind('/') + 1);
  std::string label;
  for (char c : fileName.substr(0, fileName.rfind('.'))) {
    if (label.size() >= 24) break;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
      label.push_back(AsciiLower(c));
    } else if (!label.empty() && label.back() != '-') {
      label.push_back('-');
    }
  }
  if (label.empty() || label == "-") label = "document";
  if (label.back() != '-') label.push_back('-');
  return label + key_->Hex("host", {document}, kLabelDigits);
}

std::string ServeServer::HostOf(const std::string& document) const {
  return LabelOf(document) + ".localhost:" + std::to_string(port_);
}

void ServeServer::RedirectToIndex(HttpResponse& response, const std::string& ownPath) const {
  response.status = 303;
  response.SetHeader("Location", "http://127.0.0.1:" + std::to_string(port_) + OwnPath(ownPath));
}

std::optional<Session> ServeServer::SessionOf(const HttpRequest& request, const std::string& scope,
                                              HttpResponse& response) const {
  const std::string* cookieHeader = request.Header("Cookie");
  for (const std::string& value : CookieValues(cookieHeader ? *cookieHeader : "", sessionCookie_)) {
    if (std::optional<Session> session = signer_->Verify(value, scope)) {
      if (signer_->WantsRenewal(*session)) {
        SetSessionCookie(response, signer_->Renewed(*session, scope));
      }
      return session;
    }
  }
  return std::nullopt;
}

void ServeServer::SetSessionCookie(HttpResponse& response, const std::string& value) const {
  // Host-only (no Domain), so no other origin is sent it; Strict, so no
  // other site's page makes a request that carries it.
  response.SetHeader("Set-Cookie", sessionCookie_ + "=" + value + "; Path=/; Max-Age=" +
                                       std::to_string(signer_->Life().count()) +
                                       "; HttpOnly; SameSite=Strict");
}

bool ServeServer::IsOwnFormPost(const HttpRequest& request, const Session& session) const {
  // Browsers name the page that posts; a page of any other origin (another
  // port of this address counts as one) is refused before its form is read.
  const std::string* host = request.Header("Host");
  if (const std::string* origin = request.Header("Origin");
      origin && (host == nullptr || *origin != "http://" + *host)) {
    return false;
  }
  if (const std::string* site = request.Header("Sec-Fetch-Site"); site && *site != "same-origin") {
    return false;
  }
  const std::optional<std::string> offered = PostedField(request, "form_token");
  return offered && ConstantTimeEquals(*offered, signer_->FormToken(session.id));
}

std::string ServeServer::NameOf(const MappedRequest& mapped) const {
  return mapped.file.lexically_relative(root_.RealPath()).generic_string();
}

bool ServeServer::HandleAndLog(const HttpRequest& request, HttpResponse& response, bool mayWait) {
  try {
    if (!Handle(request, response, mayWait)) return false;
  } catch (...) {
    response = HttpResponse();
    Notice(response, 500, "Internal error", "The request could not be served.");
  }
  // The query is never logged: it may carry a token or a password.
  std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), LoggedPath(request.path).c_str(),
               response.status);
  return true;
}

bool ServeServer::Handle(const HttpRequest& request, HttpResponse& response, bool mayWait) {
  response.SetHeader("X-Content-Type-Options", "nosniff");
  // No address of this server goes to another site; within it, browsers then
  // name the posting page's origin, which the password form's check needs
  // ("no-referrer" would make it "null").
  response.SetHeader("Referrer-Policy", "same-origin");
  // A page of another name that resolves to this address (rebinding) gets
  // nothing, whatever cookie it may have.
  const std::optional<std::string> label = LabelOfHost(request.Header("Host"));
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

  if (request.path == "/search" || request.path == "/suggest") {
    return HandleSearch(request, *session, response, mayWait);
  }
  if (request.path == "/") {
    // The listing walks the folder.
    if (!mayWait) return false;
    const IndexNotice notice =
        request.query == kEndedQuery ? IndexNotice::kDocumentSessionEnded : IndexNotice::kNone;
    response.SetContent(
        HttpBody::Text(IndexPage(
            root_.RealPath(), ListPackages(root_.RealPath(), kPackageDepth, kMaxListed), notice)),
        kHtml);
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
  response.SetHeader("Location",
                     "http://" + HostOf(document) + OwnPath(EscapeUrlPath(request.path)) + "?" +
                         std::string(kTicketKey) + "=" + tickets_.Issue(document, session->id) +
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
  ask.query = FormDecoded(QueryValue(request.query, "q").value_or(""));
  if (const auto package = QueryValue(request.query, "package"))
    ask.package = FormDecoded(*package);
  ask.json = QueryValue(request.query, "format") == "json";
  const auto admits = [&](const std::string& packagePath) {
    return admissions_.AdmitsForSearch(session.id, packagePath);
  };
  if (request.path == "/search") {
    search_.AnswerSearch(ask, session.id, admits, response);
  } else {
    search_.AnswerSuggest(ask, session.id, admits, response);
  }
  return true;
}

bool ServeServer::HandleDocumentOrigin(const HttpRequest& request, const std::string& label,
                                       HttpResponse& response, bool mayWait) {
  // A document's host names no path of its own: its index is the server's.
  if (request.path == "/") {
    RedirectToIndex(response, "/");
    return true;
  }
  const std::optional<MappedRequest> mapped = Mapped(request, response);
  if (!mapped) return true;
  const std::string document = NameOf(*mapped);
  if (!ConstantTimeEquals(LabelOf(document), label)) {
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
  return ServeThroughHandler(request, *mapped, *session, response, mayWait);
}

std::optional<MappedRequest> ServeServer::Mapped(const HttpRequest& request,
                                                 HttpResponse& response) const {
  MappingResult mapping = MapRequestPath(root_.RealPath(), request.path, request.query);
  if (!mapping.mapped) {
    if (mapping.refusal == PathRefusal::kOutside) {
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

bool ServeServer::ServeThroughHandler(const HttpRequest& request, const MappedRequest& mapped,
                                      const Session& session, HttpResponse& response,
                                      bool mayWait) {
  const std::string cleanQuery = QueryWithout(request.query, {kQueryPasswordKey});
  if (!mapped.isPackage) {
    // Plain files never reach the handler, which would open them by path.
    if (!ServeRegularFile(root_, mapped.file, request.path, response)) {
      Notice(response, 404, "Not found", "No file of the served folder has this name.");
    }
    return true;
  }

  std::shared_ptr<const CachedAnswer> answer;
  // Only answers of packages without a password are cached.
  bool guarded = false;
  if (request.method != "POST") answer = PackageAnswer(mapped, mayWait);
  if (!answer) {
    if (!mayWait) return false;
    if (request.method == "POST" && !IsOwnFormPost(request, session)) {
      response.status = 403;
      response.SetHeader("Cache-Control", "no-store");
      response.SetContent(
          HttpBody::Text(PasswordFormPage(NameOf(mapped), signer_->FormToken(session.id),
                                          FormNotice::kExpiredForm)),
          kHtml);
      return true;
    }
    // A request that offers a password is a guess, and guesses are slowed.
    const bool guesses = request.method == "POST" || HasKey(request.query, kQueryPasswordKey);
    const std::string guessKey = session.id + '\0' + mapped.file.string();
    if (guesses) {
      if (const auto wait = guesses_.WaitBefore(guessKey)) {
        Notice(response, 429, "Too many wrong passwords",
               "Wait a little before the next try: too many wrong passwords were given.");
        response.SetHeader("Retry-After", std::to_string(wait->count()));
        return true;
      }
    }
    std::optional<std::string> offered = PostedPassword(request);
    const auto memory = std::make_shared<RequestMemory>(memory_);
    SessionRequestPolicy policy(packages_, &admissions_, session, mapped.file.string(),
                                offered ? &*offered : nullptr, memory);
    const std::optional<FileVersion> before = root_.VersionOf(mapped.file.native());
    FetchedInPlace fetched = FetchInPlace(mapped.url, policy);
    if (offered) Scrub(*offered);
    if (guesses) {
      if (NeedsPassword(fetched)) {
        guesses_.RecordFailure(guessKey);
      } else {
        guesses_.RecordSuccess(guessKey);
      }
    }

    if (NeedsPassword(fetched)) {
      response.status = policy.Refused() ? 403 : 401;
      response.SetHeader("Cache-Control", "no-store");
      response.SetContent(HttpBody::Text(PasswordFormPage(
                              NameOf(mapped), signer_->FormToken(session.id),
                              policy.Refused() ? FormNotice::kInvalidPassword : FormNotice::kNone)),
                          kHtml);
      return true;
    }
    if (offered) {
      // Post, then redirect: a reload does not post the password again.
      Redirect(response, WithQuery(EscapeUrlPath(request.path), cleanQuery));
      return true;
    }
    guarded = policy.Guarded();
    answer = AnswerOf(std::move(fetched), *memory, mapped, before);
  }
  response.status = answer->status;
  response.SetContent(HttpBody::Shared(answer->body.owner, answer->body.bytes), answer->type);
  if (answer->status == 200 && answer->version) {
    SetValidators(response, *answer->version, WithoutQuery(mapped.url));
  }
  if (answer->retryAfterSeconds != 0) {
    response.SetHeader("Retry-After", std::to_string(answer->retryAfterSeconds));
  }
  // What a password guards is kept by no cache, the browser's disk included.
  if (guarded) response.SetHeader("Cache-Control", "no-store");
  return true;
}

std::shared_ptr<const CachedAnswer> ServeServer::PackageAnswer(const MappedRequest& mapped,
                                                               bool mayWait) {
  const std::optional<FileVersion> identity = root_.VersionOf(mapped.file.native());
  if (!identity) return nullptr;
  // The key names the file's version: a package replaced on disk is read
  // anew. Only answers of a version that asks no password are stored, so a
  // stored one may be sent without asking.
  const std::string key = EntityTag(*identity, WithoutQuery(mapped.url));
  if (!mayWait) return answers_.Find(key);
  if (packages_.RequiresPassword(mapped.file.c_str()) != false) return nullptr;
  return answers_.Get(key, [&](bool& keep) {
    // Only a package that asks no password gets here: nobody is asked.
    const auto memory = std::make_shared<RequestMemory>(memory_);
    SessionRequestPolicy policy(packages_, nullptr, Session{}, mapped.file.string(), nullptr,
                                memory);
    auto answer = AnswerOf(FetchInPlace(mapped.url, policy), *memory, mapped, identity);
    keep = answer->status == 200 && answer->version.has_value();
    return answer;
  });
}

std::shared_ptr<const CachedAnswer> ServeServer::AnswerOf(
    FetchedInPlace fetched, const RequestMemory& memory, const MappedRequest& mapped,
    const std::optional<FileVersion>& before) const {
  // A body cut where the budget refused its memory is no answer: the
  // refusal is.
  if (const MemoryRefusal refusal = memory.Refusal(); refusal != MemoryRefusal::kNone) {
    return MemoryRefusalAnswer(refusal, memory_->Limits(), memory_->LargestBody());
  }
  auto answer = std::make_shared<CachedAnswer>();
  answer->status = HttpStatusFor(fetched);
  answer->type = FetchedType(fetched);
  answer->body = std::move(fetched.body);
  // A package that does not open beneath the root (gone, not a regular file,
  // or reached only through a way out) is not there for this server.
  if (!before && answer->status == 500) answer->status = 404;
  if (before && root_.VersionOf(mapped.file.native()) == before) answer->version = before;
  return answer;
}
