/*
 * Routes the requests of a web server on the loopback address. CheckHeaders sees a request first,
 * then Handle, which serves nothing without a session: a cookie proves one, and the right token
 * opens one. The root path lists the packages; other paths go to ServeThroughHandler, which maps
 * them into the served folder, fetches the document and asks for a password when one is needed.
 * Bind must come before Listen, as it also sets the cookie name that Handle reads. Requests run on
 * several pool threads at once and share sessions_.
 */
#include "tools/ambrel/serve_server.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "tools/ambrel/fetch.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/serve_pages.h"
#include "tools/ambrel/serve_password.h"
#include "tools/ambrel/serve_paths.h"
#include "tools/ambrel/serve_status.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenKey = "token";
// ServeThroughHandler passes a query with this key on to MapRequestPath, but every redirect
// address is made without it.
constexpr std::string_view kQueryPasswordKey = "ambpswd";
constexpr int kPackageDepth = 8;
constexpr std::size_t kMaxListed = 1000;

// Folds only A to Z, whatever the locale; other bytes must be equal.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result points into `target`, which must outlive it.
std::string_view RawQuery(std::string_view target) {
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

// A pair without '=' is all key: find gives npos, and substr then takes the whole pair.
std::string_view KeyOf(std::string_view pair) { return pair.substr(0, pair.find('=')); }

// The raw query without the pairs whose key is one of `keys` (any letter
// case), so that neither the token nor a password goes into a URL the server
// makes.
std::string QueryWithout(std::string_view query, std::initializer_list<std::string_view> keys) {
  std::string kept;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs go too, so that no doubled '&' is left: "a=1&&token=x&b=2" without "token"
    // becomes "a=1&b=2".
    bool drop = pair.empty();
    for (std::string_view key : keys) drop = drop || EqualsIgnoringAsciiCase(KeyOf(pair), key);
    if (drop) continue;
    if (!kept.empty()) kept.push_back('&');
    kept.append(pair);
  }
  return kept;
}

// The last pair with the key wins, and its value stays percent-encoded as sent. The key's letter
// case must match.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  std::optional<std::string> value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A longer pair with this key must have the '=': "token=" gives an empty value, "token" alone
    // gives none.
    if (KeyOf(pair) == key && pair.size() > key.size()) {
      value = std::string(pair.substr(key.size() + 1));
    }
  }
  return value;
}

std::string WithQuery(std::string path, const std::string& query) {
  if (!query.empty()) path += "?" + query;
  return path;
}

// 303 makes the browser follow with a GET, even after a POST.
void Redirect(httplib::Response& response, const std::string& location, int status = 303) {
  response.status = status;
  response.set_header("Location", location);
}

void Notice(httplib::Response& response, int status, std::string_view title,
            std::string_view text) {
  response.status = status;
  response.set_content(NoticePage(title, text), "text/html; charset=utf-8");
}

void RefuseWithoutToken(httplib::Response& response) {
  Notice(response, 403, "Forbidden",
         "Open the address that 'ambrel serve' printed: it carries the access token.");
}

// The body and type of a handler answer, as the browser's handler gives them.
void SetFetchedContent(httplib::Response& response, FetchResult& fetched) {
  std::string type = fetched.mimeType;
  // The order matters: a message is plain text and an error page is HTML whatever type the handler
  // named, and the fallback is for documents without a type.
  if (fetched.message) {
    type = "text/plain";
  } else if (fetched.errorPage != 0) {
    type = "text/html";
  } else if (type.empty()) {
    type = "application/octet-stream";
  }
  response.set_content(std::string(fetched.body.begin(), fetched.body.end()), type.c_str());
}

// The password a form posted, if this is such a post.
std::optional<std::string> PostedPassword(const httplib::Request& request) {
  // Nothing is returned for another method or a form without the field; an empty field still
  // counts as a password offered.
  if (request.method != "POST") return std::nullopt;
  httplib::Params fields;
  httplib::detail::parse_query_text(request.body, fields);
  const auto found = fields.find("password");
  if (found == fields.end()) return std::nullopt;
  // Copied out before the loop, which scrubs every value in the map, this one among them.
  std::string password = found->second;
  for (auto& [key, value] : fields) Scrub(value);
  return password;
}

// A path for the log: escaped, so that no byte of a request can forge a line.
std::string LoggedPath(const std::string& path) { return EscapeUrlPath(path); }

}  // namespace

ServeServer::ServeServer(fs::path realRoot, std::string token, const ServeLimits& limits)
    : realRoot_(std::move(realRoot)),
      token_(std::move(token)),
      limits_(limits),
      sessions_(limits.maxSessions, limits.maxPackagesPerSession),
      server_(limits.connection) {
  // Copied so that the lambda holds the number itself and not a pointer to this object.
  const std::size_t threads = limits_.workerThreads;
  // The server takes the queue and deletes it when it stops.
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.set_read_timeout(limits_.readTimeoutSeconds);
  server_.set_write_timeout(limits_.writeTimeoutSeconds);
  server_.set_keep_alive_max_count(limits_.keepAliveMaxCount);
  server_.set_keep_alive_timeout(limits_.keepAliveTimeoutSeconds);
  server_.set_payload_max_length(limits_.maxPayloadBytes);
  // Without it a keep-alive client waits out the delayed ACK on every answer
  // whose head and body go in separate writes.
  server_.set_tcp_nodelay(true);
  // Runs before a route is chosen, so oversized headers are refused before any session is looked
  // up.
  server_.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return CheckHeaders(request, response);
      });
  // The handlers hold `this`, so the object must stay where it is while the server runs.
  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  server_.Get(".*", handle);
  server_.Post(".*", handle);
  // The exception's own text is left out of the answer.
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        Notice(response, 500, "Internal error", "The request could not be served.");
      });
  // The query is never logged: it may carry a token or a password.
  server_.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::fprintf(stderr, "%s %s %d\n", request.method.c_str(), LoggedPath(request.path).c_str(),
                 response.status);
  });
}

int ServeServer::Bind(int port) {
  // With port 0 the condition also stores the port the system chose, so that the cookie name and
  // the return value below use the real one.
  const bool bound = port == 0 ? (port = server_.bind_to_any_port("127.0.0.1")) > 0
                               : server_.bind_to_port("127.0.0.1", port);
  if (!bound) return -1;
  // Cookies do not tell ports apart: each server names its own.
  sessionCookie_ = "ambrel_session_" + std::to_string(port);
  return port;
}

bool ServeServer::Listen() {
  const bool listened = server_.listen_after_bind();
  // Set even when listening failed, since Stop would otherwise wait for a server that never runs.
  listenEnded_.store(true);
  return listened;
}

void ServeServer::Stop() {
  // A stop that came before the server runs would be lost, and Listen would then go on serving. So
  // this waits until it runs or has ended; Listen must have been called, or be called from another
  // thread, or the loop has no end.
  while (!server_.is_running() && !listenEnded_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_.stop();
}

httplib::Server::HandlerResponse ServeServer::CheckHeaders(const httplib::Request& request,
                                                           httplib::Response& response) const {
  std::size_t size = 0;
  // The 4 stands for the colon, the space and the line end of each header: "Host: a" counts as 9.
  for (const auto& [name, value] : request.headers) size += name.size() + value.size() + 4;
  if (size <= limits_.maxHeaderBytes) return httplib::Server::HandlerResponse::Unhandled;
  Notice(response, 431, "Request header fields too large", "The request's headers are too large.");
  return httplib::Server::HandlerResponse::Handled;
}

void ServeServer::Handle(const httplib::Request& request, httplib::Response& response) {
  // Set before any return, so that Handle's refusals and redirects carry them too.
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  const std::string_view query = RawQuery(request.target);

  std::optional<std::string> session;
  // A cookie whose session Touch does not accept counts as none, and the visitor needs the token
  // again.
  if (const auto cookie = CookieValue(request.get_header_value("Cookie"), sessionCookie_);
      cookie && sessions_.Touch(*cookie)) {
    session = *cookie;
  }
  // The token opens a session once; the redirect takes it out of the address
  // bar and the history.
  if (const auto offered = QueryValue(query, kTokenKey)) {
    // With a session already open the token is not compared, only taken out of the address:
    // "/docs/?token=T&x=1" leads to "/docs/?x=1".
    if (!session) {
      if (!ConstantTimeEquals(*offered, token_)) return RefuseWithoutToken(response);
      // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps it off requests
      // that other sites start. Without an expiry it lasts as long as the browser's session.
      response.set_header("Set-Cookie", sessionCookie_ + "=" + sessions_.Create() +
                                            "; Path=/; HttpOnly; SameSite=Strict");
    }
    return Redirect(response, WithQuery(EscapeUrlPath(request.path),
                                        QueryWithout(query, {kTokenKey, kQueryPasswordKey})));
  }
  // Everything below may rely on a session; keep new routes after this line.
  if (!session) return RefuseWithoutToken(response);

  if (request.path == "/") {
    response.set_content(IndexPage(realRoot_, ListPackages(realRoot_, kPackageDepth, kMaxListed)),
                         "text/html; charset=utf-8");
    return;
  }
  ServeThroughHandler(request, *session, std::string(query), response);
}

void ServeServer::ServeThroughHandler(const httplib::Request& request, const std::string& sessionId,
                                      const std::string& query, httplib::Response& response) {
  const MappingResult mapping = MapRequestPath(realRoot_, request.path, query);
  if (!mapping.mapped) {
    if (mapping.refusal == PathRefusal::kOutside) {
      return Notice(response, 403, "Forbidden", "Only files inside the served folder are served.");
    }
    return Notice(response, 400, "Bad request", "This path cannot name a document.");
  }
  const MappedRequest& mapped = *mapping.mapped;
  // For the redirects alone; the mapping above was given the full query.
  const std::string cleanQuery = QueryWithout(query, {kQueryPasswordKey});
  if (mapped.namesPackageOnly) {
    // With the '/', the start file's relative links resolve inside the package.
    return Redirect(response, WithQuery(EscapeUrlPath(request.path) + "/", cleanQuery), 302);
  }

  std::optional<std::string> offered = PostedPassword(request);
  PasswordRequest passwordRequest;
  passwordRequest.sessions = &sessions_;
  passwordRequest.sessionId = sessionId;
  passwordRequest.packagePath = mapped.file.string();
  // Null means that nothing was posted. The pointer goes into `offered`, which must stay unchanged
  // until the fetch is over.
  passwordRequest.offeredPassword = offered ? &*offered : nullptr;
  FetchResult fetched;
  {
    // FetchUrl takes no password, so the scope offers the request to it; the braces end that as
    // soon as the call returns.
    const PasswordRequestScope scope(passwordRequest);
    fetched = FetchUrl(mapped.url, false);
  }
  // Only after the fetch, which reads this string through the pointer. The optional still holds a
  // value, so the test further down still sees the post.
  if (offered) Scrub(*offered);

  if (NeedsPassword(fetched)) {
    // 401 asks for a password for the first time; 403 says that the one offered was refused.
    response.status = passwordRequest.refused ? 403 : 401;
    response.set_header("Cache-Control", "no-store");
    // Relative to the root, so that the form does not show where the served folder lies.
    const std::string name = mapped.file.lexically_relative(realRoot_).generic_string();
    response.set_content(PasswordFormPage(name, passwordRequest.refused),
                         "text/html; charset=utf-8");
    return;
  }
  // Comes after the password check, so a refused password gets the form again and not a redirect.
  // The document fetched here is dropped, and the GET that follows fetches it anew.
  if (offered) {
    // Post, then redirect: a reload does not post the password again.
    return Redirect(response, WithQuery(EscapeUrlPath(request.path), cleanQuery));
  }
  response.status = HttpStatusFor(fetched);
  SetFetchedContent(response, fetched);
}
