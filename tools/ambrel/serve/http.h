// The HTTP side of `ambrel serve`: an event-driven server (libmicrohttpd, its
// public API only) on a socket bound to 127.0.0.1, with bounds on every
// request, strict framing, and the HTTP semantics of a body that the handler
// leaves to it: conditional requests on the answer's ETag or Last-Modified,
// HEAD, and a single byte range. Idle and slow connections hold no thread:
// a small pool of threads polls them all, a pool of workers makes the answers
// while their connections wait suspended, and answers go out from the shared
// bytes or the open file they were made from, without a copy per client.
// No other local program can keep the user out by holding connections: a
// request must arrive whole within a deadline, and at the bound on
// connections those still waiting for a request are the first to go.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/unique.h"
#include "tools/ambrel/serve/streamed_body.h"

struct MHD_Daemon;
class HttpConnections;

struct HttpLimits {
  // Threads that poll the connections and send the answers.
  std::size_t threads = 4;
  // Threads that make the answers, so that a slow one (a large stream to
  // decode) holds up no connection but its own.
  std::size_t workers = 16;
  // Threads of a second, small pool for the answers that the handler sends
  // there (searches), which may take long: however many come, they never
  // hold the workers that make the other answers. At most
  // `sideWaiting` wait for one of them; past that the answer is 503. One
  // for each processor: searches read their indexes apart, side by side.
  std::size_t sideWorkers = std::max(2u, std::thread::hardware_concurrency());
  std::size_t sideWaiting = 64;
  // Connections open at once, at most; fewer when the process's descriptor
  // limit leaves room for fewer. At the bound, the connection that has
  // waited longest for a request to arrive whole is closed for the new one.
  unsigned connections = 4096;
  // Of those, connections whose request head is too large for the ordinary
  // memory of a connection (a Cookie header of tens or hundreds of KB, which
  // pages of other origins can make a browser send): each holds the memory
  // of a whole head of the largest size, so they have a bound of their own.
  unsigned largeHeadConnections = 64;
  // A request must arrive whole, head and body, within this long from when
  // its connection was accepted or its previous answer was sent; else the
  // connection is closed. However slowly it comes, a request holds a
  // connection no longer.
  std::chrono::milliseconds requestDeadline{5000};
  // A connection that sends or takes nothing for this long is closed (an
  // answer that the client does not read, say).
  unsigned idleTimeoutSeconds = 10;
  std::size_t targetBytes = 8192;
  // The request's headers but Cookie, names and values.
  std::size_t headerBytes = 16 * 1024;
  // The Cookie header: as large as a browser sends for one host (180 cookies
  // of 4 KB), since a page of another port of 127.0.0.1 can set that many.
  std::size_t cookieBytes = 768 * 1024;
  std::size_t bodyBytes = 64 * 1024;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, escaped
  std::string path;    // the target's path with its escapes decoded
  std::string query;   // the target's query as sent, without the '?'
  // As sent: "HTTP/1.1" or "HTTP/1.0".
  std::string version;
  HttpHeaders headers;
  std::string body;

  // The first header of that name (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// An answer's body: bytes that `owner` keeps alive (shared read-only with
// other answers), the first `size` bytes of an open file, or bytes still
// being made (`streamed`, of no known size: sent chunked, whole or not at all
// for ranges, and cut without its last chunk when its maker fails).
struct HttpBody {
  std::shared_ptr<const void> owner;
  const char* bytes = nullptr;
  std::uint64_t size = 0;
  platform::UniqueFd file;
  std::shared_ptr<PipeSender> streamed;

  static HttpBody Text(std::string text);
  static HttpBody Shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes);
  static HttpBody File(platform::UniqueFd file, std::uint64_t size);
  static HttpBody Streamed(std::shared_ptr<PipeSender> sender);
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  HttpBody body;
  // Set by the handler on a call without `mayWait`, as it returns false:
  // the answer is then made on the side workers (see HttpLimits).
  bool onSideWorkers = false;
  // For a `streamed` body: what makes its bytes, run on the worker that made
  // the answer once the answer is queued (the connection takes the bytes as
  // they come).
  std::function<void()> produce;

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

  // Binds 127.0.0.1:`port` (0 for a free one); the port bound, or -1 with
  // the system's reason in LastError().
  int Bind(int port);
  // Starts serving on the bound socket; false when the server cannot run,
  // with the system's reason in LastError() when it gave one.
  bool Start();
  // Stops serving and closes every connection; waits for answers in
  // progress, but a body sent as it is made is cut at once (its client sees
  // a chunked body without its last chunk).
  void Stop();
  // The errno of the last Bind or Start that failed; 0 for none known.
  int LastError() const { return lastError_; }

 private:
  struct Exchange;
  friend struct HttpCallbacks;

  // The status that refuses a request on its head alone, if any. `folded`
  // tells that a header line was continued on the next (obs-fold).
  std::optional<int> RefusalOfHead(const HttpRequest& request, bool folded) const;
  // Splits the target into the decoded path and the query; false when the
  // path does not decode (a zero byte), which is a bad request.
  static bool CompleteRequest(HttpRequest& request);

  class Workers;
  friend void LeaveWorkerSeat();

  MHD_Daemon* StartDaemon(int place, unsigned connectionLimit, std::size_t memoryEach,
                          std::size_t threads);

  const HttpHandler handler_;
  const HttpLimits limits_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Workers> sideWorkers_;
  platform::UniqueFd listener_;
  int lastError_ = 0;
  // Accepts, waits for each head, and keeps every connection to its
  // deadline and its bound; outlives the daemons, which report to it.
  std::unique_ptr<HttpConnections> connections_;
  // The bodies being sent as they are made: a stop cuts them, so that no
  // client that stopped reading holds it up.
  LivePipes streaming_;
  // The connections with an ordinary head, and those with a large one.
  MHD_Daemon* ordinary_ = nullptr;
  MHD_Daemon* large_ = nullptr;
};

// Called by a handler on a worker (with `mayWait`) as it sets out on an
// answer that takes long, a large decode: another thread takes this one's
// place among the workers, so that the answers asked for meanwhile need not
// wait for it. Nothing on any other thread.
void LeaveWorkerSeat();

// Case-insensitive comparison of ASCII names (headers, query keys).
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
// A header value's text without the blanks (spaces, tabs) around it.
std::string_view Trimmed(std::string_view text);
// The whole of `text` as a decimal number; nothing for anything else.
std::optional<std::uint64_t> ParseNumber(std::string_view text);
