// The HTTP side of `ambrel serve`: an event-driven server (libmicrohttpd, its
// public API only) on a socket bound to 127.0.0.1, with bounds on every
// request, strict framing, and the HTTP semantics of a body that the handler
// leaves to it: conditional requests on the answer's ETag or Last-Modified,
// HEAD, and a single byte range. Idle and slow connections hold no thread:
// a small pool of threads polls them all, a pool of workers makes the answers
// while their connections wait suspended, and answers go out from the shared
// bytes or the open file they were made from, without a copy per client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique.h"

struct MHD_Daemon;

struct HttpLimits {
  // Threads that poll the connections and send the answers.
  std::size_t threads = 4;
  // Threads that make the answers, so that a slow one (a large stream to
  // decode) holds up no connection but its own.
  std::size_t workers = 16;
  // Threads of a second, small pool for the answers that the handler sends
  // there (searches), which may take long: however many come, they never
  // hold the workers that make the other answers. At most
  // `sideWaiting` wait for one of them; past that the answer is 503.
  std::size_t sideWorkers = 2;
  std::size_t sideWaiting = 8;
  unsigned connections = 4096;
  // A connection that sends or takes nothing for this long is closed.
  unsigned idleTimeoutSeconds = 10;
  // Per connection, for its request line and headers while they are read;
  // a request whose head does not fit is refused and its connection closed.
  std::size_t connectionMemoryBytes = 32 * 1024;
  std::size_t targetBytes = 8192;
  std::size_t headerBytes = 16 * 1024;
  std::size_t bodyBytes = 64 * 1024;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, escaped
  std::string path;    // the target's path with its escapes decoded
  std::string query;   // the target's query as sent, without the '?'
  HttpHeaders headers;
  std::string body;

  // The first header of that name (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// An answer's body: bytes that `owner` keeps alive (shared read-only with
// other answers), or the first `size` bytes of an open file.
struct HttpBody {
  std::shared_ptr<const void> owner;
  const char* bytes = nullptr;
  std::uint64_t size = 0;
  platform::UniqueFd file;

  static HttpBody Text(std::string text);
  static HttpBody Bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  static HttpBody File(platform::UniqueFd file, std::uint64_t size);
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  HttpBody body;
  // Set by the handler on a call without `mayWait`, as it returns false:
  // the answer is then made on the side workers (see HttpLimits).
  bool onSideWorkers = false;

  void SetHeader(std::string name, std::string value);
  const std::string* Header(std::string_view name) const;
  // The body and its Content-Type.
  void SetContent(HttpBody content, std::string type);
};

// Answers a request, first on the thread that polls its connection with
// `mayWait` false: then it must not wait for the disk, a decoding or another
// request, and returns false when it would; it is then called again on a
// worker, with a fresh response and `mayWait` true, and must answer.
using HttpHandler = std::function<bool(const HttpRequest&, HttpResponse&, bool mayWait)>;

class HttpServer {
 public:
  HttpServer(HttpHandler handler, const HttpLimits& limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for a free one); the port bound, or -1.
  int Bind(int port);
  // Starts serving on the bound socket; false when the server cannot run.
  bool Start();
  // Stops serving and closes every connection; waits for answers in progress.
  void Stop();

 private:
  struct Exchange;
  friend struct HttpCallbacks;

  // The status that refuses a request on its head alone, if any.
  std::optional<int> RefusalOfHead(const HttpRequest& request) const;
  // Splits the target into the decoded path and the query.
  static void CompleteRequest(HttpRequest& request);

  class Workers;

  const HttpHandler handler_;
  const HttpLimits limits_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Workers> sideWorkers_;
  platform::UniqueFd listener_;
  MHD_Daemon* daemon_ = nullptr;
};

// Case-insensitive comparison of ASCII names (headers, query keys).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
