#include "tools/ambrel/serve/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/ascii.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/serve/connections.h"
#include "tools/ambrel/serve/streamed_body.h"
#include "tools/ambrel/serve/validators.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;
constexpr std::size_t kUsualHeaders = 16;

// The library keeps a connection's head in one block of memory, which it
// clears whole after each answer on a connection kept open: a block sized for
// the largest Cookie header a browser sends would cost every answer a clear
// of that size, and every kept connection that much memory. So a connection
// whose first head is no larger than HttpConnections::kOrdinaryHeadBytes gets
// a block of kOrdinaryConnectionBytes: the head, the library's copy of its
// Cookie header and an entry for each header and each cookie (some 240 of
// them in a head of that size, more than a browser keeps for one host) fit
// in it; it takes later heads of up to about 40% of it (a larger one the
// library refuses with 431 and closes the connection). Only a connection
// with a larger first head gets a block for the largest. The clear of the
// block is a good part of the cost of a small answer: the block is no larger
// than that.
constexpr std::size_t kOrdinaryConnectionBytes = 48 * 1024;
// Descriptors kept for what the server opens besides its connections:
// packages kept open, the index cache, files being read, the daemons' own.
constexpr rlim_t kKeptDescriptors = 512;
constexpr unsigned kFewestConnections = 16;

// A block for the largest head: the library keeps the whole head, copies the
// Cookie header once more to parse it, and makes an entry for each header
// and each cookie.
std::size_t LargeConnectionBytes(const HttpLimits& limits) {
  return 2 * (limits.cookieBytes + limits.headerBytes + limits.targetBytes) + 64 * 1024;
}

// The connections that the descriptor limit leaves room for, at most
// `wanted`: each takes a descriptor for its socket, perhaps one for the file
// it sends, and, closed but not yet let go by the library, half of one more.
unsigned ConnectionsWithinDescriptors(unsigned wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room =
      limit.rlim_cur > kKeptDescriptors ? (limit.rlim_cur - kKeptDescriptors) * 2 / 5 : 0;
  return static_cast<unsigned>(
      std::min<rlim_t>(wanted, std::max<rlim_t>(room, kFewestConnections)));
}

// RFC 9110's tchar: the characters of a method or a header name, as a table
// (every header of every request is checked).
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// A header value holds no control character but HTAB: a bare CR among them
// is what a second parser could take for the end of a line.
bool IsFieldValue(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto unit = static_cast<unsigned char>(c);
    return unit == '\t' || (unit >= 0x20 && unit != 0x7f);
  });
}

// A request target has neither blanks nor control characters.
bool IsTarget(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto unit = static_cast<unsigned char>(c);
    return unit > 0x20 && unit != 0x7f;
  });
}

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

// The Date header's value now: made once a second on each thread that sends
// answers, not for each answer.
const char* DateNow() {
  struct Made {
    std::int64_t second = -1;
    std::string text;
  };
  thread_local Made made;
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  if (second != made.second) {
    made.text = HttpDate(second);
    made.second = second;
  }
  return made.text.c_str();
}

void KeepOwner(void* owner) {
  std::unique_ptr<std::shared_ptr<const void>>(static_cast<std::shared_ptr<const void>*>(owner));
}

// A streamed body as its connection sends it: the connection sleeps while
// the pipe is empty and its maker wakes it.
struct StreamedSending {
  std::shared_ptr<PipeSender> sender;
  MHD_Connection* connection;
};

ssize_t SendStreamed(void* context, std::uint64_t, char* out, std::size_t max) {
  const auto& sending = *static_cast<StreamedSending*>(context);
  const std::ptrdiff_t taken = sending.sender->Pipe().Take(
      out, max, [&sending] { MHD_suspend_connection(sending.connection); });
  // A body cut short ends the connection without the last chunk: the client
  // never takes it for complete.
  if (taken == BodyPipe::kCut) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (taken == BodyPipe::kEnded) return MHD_CONTENT_READER_END_OF_STREAM;
  return taken;
}

void EndStreamed(void* context) { delete static_cast<StreamedSending*>(context); }

constexpr std::size_t kStreamedBlockBytes = 16 * 1024;

MHD_Response* StreamedResponse(MHD_Connection* connection, const HttpBody& body) {
  auto sending = std::make_unique<StreamedSending>(StreamedSending{body.streamed, connection});
  body.streamed->Pipe().OnMore([connection] { MHD_resume_connection(connection); });
  MHD_Response* response = MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kStreamedBlockBytes, &SendStreamed, sending.get(), &EndStreamed);
  if (response != nullptr) sending.release();
  return response;
}

// The library's response for `body` from byte `first` on, `length` bytes.
MHD_Response* ResponseFor(MHD_Connection* connection, HttpBody& body, std::uint64_t first,
                          std::uint64_t length) {
  if (body.streamed) return StreamedResponse(connection, body);
  if (body.file) {
    MHD_Response* response = MHD_create_response_from_fd_at_offset64(
        length, body.file.Get(), static_cast<std::int64_t>(first));
    // The library closes the descriptor with the response.
    if (response != nullptr) body.file.Release();
    return response;
  }
  if (length == 0 || body.bytes == nullptr) {
    return MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
  }
  auto owner = std::make_unique<std::shared_ptr<const void>>(body.owner);
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      length, const_cast<char*>(body.bytes + first), &KeepOwner, owner.get());
  if (response != nullptr) owner.release();
  return response;
}

}  // namespace

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return number;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return AsciiEqualFolded(a, b);
}

const std::string* HttpRequest::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

HttpBody HttpBody::Text(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  HttpBody body;
  body.bytes = shared->data();
  body.size = shared->size();
  body.owner = std::move(shared);
  return body;
}

HttpBody HttpBody::Shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
  HttpBody body;
  body.bytes = reinterpret_cast<const char*>(bytes.data());
  body.size = bytes.size();
  body.owner = std::move(owner);
  return body;
}

HttpBody HttpBody::File(platform::UniqueFd file, std::uint64_t size) {
  HttpBody body;
  body.file = std::move(file);
  body.size = size;
  return body;
}

HttpBody HttpBody::Streamed(std::shared_ptr<PipeSender> sender) {
  HttpBody body;
  body.streamed = std::move(sender);
  return body;
}

void HttpResponse::SetContent(HttpBody content, std::string type) {
  body = std::move(content);
  SetHeader("Content-Type", std::move(type));
}

void HttpResponse::SetHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpResponse::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

// One request as the library feeds it in: made when its target arrives, gone
// when the library reports the request complete.
struct HttpServer::Exchange {
  HttpRequest request;
  // The connection's entry with HttpConnections.
  void* connection = nullptr;
  bool headersChecked = false;
  bool whole = false;
  bool bodyTooLarge = false;
  // Set by the worker that made `response`, before it resumes the connection.
  std::atomic<bool> answered{false};
  HttpResponse response;
};

// The threads that make answers. Once stopping, a job runs on the thread that
// hands it in, so that every suspended connection is resumed before the
// library stops. A job that will take long may give up its thread's seat
// (LeaveWorkerSeat): another thread takes the seat at once, so that `count`
// threads always take the jobs that come, and the thread that left ends once
// its job is done (or takes a seat that is free then).
class HttpServer::Workers {
 public:
  // At most `maxWaiting` jobs wait for a thread (no bound when zero). A job
  // counts as waiting only when every thread is taken: one handed in just as
  // a thread comes free is not refused for the moment it takes to start.
  explicit Workers(std::size_t count, std::size_t maxWaiting = 0)
      : seats_(std::max<std::size_t>(count, 1)), maxWaiting_(maxWaiting) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < seats_; ++i) StartSeatedThread();
  }
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False, the job not taken, when as many wait as may.
  bool Submit(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      if (!stopping_) {
        if (maxWaiting_ != 0 && taken_ >= seats_ + left_ + maxWaiting_) return false;
        ++taken_;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
      }
    }
    job();
    return true;
  }

  // Runs the jobs handed in so far, then ends the threads.
  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      ready_.notify_all();
    }
    // No thread starts once stopping: the list no longer changes.
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // The seat of the job running on this thread, if it runs on a worker.
  static void LeaveSeat() {
    if (current_ != nullptr && seated_) current_->GiveUpSeat();
  }

 private:
  void GiveUpSeat() {
    const std::lock_guard lock(mutex_);
    // Past the bound, a long job keeps its seat: the threads stay bounded
    // however many long jobs come.
    if (left_ >= kMostLeft) return;
    seated_ = false;
    ++left_;
    --seatedThreads_;
    if (!stopping_) StartSeatedThread();
  }

  // With mutex_ held.
  void StartSeatedThread() {
    JoinEnded();
    ++seatedThreads_;
    threads_.emplace_back([this] { Run(); });
  }

  // With mutex_ held: the threads that left their seat and have ended.
  void JoinEnded() {
    for (auto thread = threads_.begin(); thread != threads_.end();) {
      if (std::ranges::find(ended_, thread->get_id()) == ended_.end()) {
        ++thread;
        continue;
      }
      std::erase(ended_, thread->get_id());
      thread->join();
      thread = threads_.erase(thread);
    }
  }

  void Run() {
    current_ = this;
    seated_ = true;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      const std::lock_guard lock(mutex_);
      --taken_;
      if (!seated_) {
        --left_;
        if (stopping_ || seatedThreads_ >= seats_) {
          // Joined by the next thread that starts, or by Stop.
          if (!stopping_) ended_.push_back(std::this_thread::get_id());
          return;
        }
        seated_ = true;
        ++seatedThreads_;
      }
    }
  }

  // Threads whose jobs left their seat, at most.
  static constexpr std::size_t kMostLeft = 512;

  static thread_local Workers* current_;
  static thread_local bool seated_;

  const std::size_t seats_;
  const std::size_t maxWaiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t taken_ = 0;  // jobs handed in and not yet done
  std::size_t seatedThreads_ = 0;
  std::size_t left_ = 0;  // jobs running on threads that left their seat
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

thread_local HttpServer::Workers* HttpServer::Workers::current_ = nullptr;
thread_local bool HttpServer::Workers::seated_ = false;

void LeaveWorkerSeat() { HttpServer::Workers::LeaveSeat(); }

// The library's callbacks, with the server as their closure.
struct HttpCallbacks {
  using Connections = HttpConnections;

  static void NotifyConnection(void* closure, MHD_Connection* connection, void** context,
                               MHD_ConnectionNotificationCode code) {
    const auto& daemon = *static_cast<HttpConnections::DaemonContext*>(closure);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      daemon.connections->Started(daemon.place, connection, context);
    } else {
      daemon.connections->Closed(context);
    }
  }

  static void* StartExchange(void*, const char* uri, MHD_Connection* connection) {
    auto exchange = std::make_unique<HttpServer::Exchange>();
    exchange->request.target = uri == nullptr ? "" : uri;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      exchange->connection = info->socket_context;
    }
    return exchange.release();
  }

  static void EndExchange(void* closure, MHD_Connection*, void** context,
                          MHD_RequestTerminationCode code) {
    std::unique_ptr<HttpServer::Exchange> exchange(static_cast<HttpServer::Exchange*>(*context));
    *context = nullptr;
    // The connection stays open for another request, which has a deadline
    // of its own.
    if (exchange && code == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      static_cast<Connections*>(closure)->AnswerSent(
          static_cast<HttpConnections::Tracked*>(exchange->connection));
    }
  }

  static void RequestWhole(HttpServer& server, HttpServer::Exchange& exchange) {
    if (exchange.whole) return;
    exchange.whole = true;
    server.connections_->RequestWhole(static_cast<HttpConnections::Tracked*>(exchange.connection));
  }

  struct HeadRead {
    HttpHeaders* headers;
    bool folded = false;
  };

  static MHD_Result AddHeader(void* closure, MHD_ValueKind, const char* key, std::size_t keySize,
                              const char* value, std::size_t valueSize) {
    auto& head = *static_cast<HeadRead*>(closure);
    // The library reads each header in place, its value after its name on
    // the same line, except a line continued on the next (obs-fold), which
    // it joins to the name in memory of its own, past the value: the only
    // sign of it that it leaves.
    if (value != nullptr && valueSize != 0 &&
        reinterpret_cast<std::uintptr_t>(value) < reinterpret_cast<std::uintptr_t>(key) + keySize) {
      head.folded = true;
    }
    head.headers->emplace_back(std::string(key, keySize),
                               value == nullptr ? std::string() : std::string(value, valueSize));
    return MHD_YES;
  }

  static MHD_Result Serve(void* closure, MHD_Connection* connection, const char*,
                          const char* method, const char* version, const char* upload,
                          std::size_t* uploadSize, void** context) {
    auto& server = *static_cast<HttpServer*>(closure);
    auto* exchange = static_cast<HttpServer::Exchange*>(*context);
    if (exchange == nullptr) return MHD_NO;
    HttpRequest& request = exchange->request;
    if (!exchange->headersChecked) {
      exchange->headersChecked = true;
      request.method = method;
      request.version = version;
      // Room for the headers a browser sends, so that they are not moved as
      // they come.
      request.headers.reserve(kUsualHeaders);
      HeadRead head{&request.headers};
      MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &AddHeader, &head);
      if (const std::optional<int> refusal = server.RefusalOfHead(request, head.folded)) {
        RequestWhole(server, *exchange);
        return Queue(connection, RefusalAnswer(*refusal), true);
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      if (request.body.size() + *uploadSize > server.limits_.bodyBytes) {
        exchange->bodyTooLarge = true;
      } else {
        request.body.append(upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    RequestWhole(server, *exchange);
    if (exchange->bodyTooLarge) return Queue(connection, RefusalAnswer(413), true);
    if (exchange->answered.load()) return QueueAnswer(connection, request, exchange->response);
    if (!HttpServer::CompleteRequest(request)) return Queue(connection, RefusalAnswer(400), true);
    if (server.handler_(request, exchange->response, false)) {
      return QueueAnswer(connection, request, exchange->response);
    }
    // The connection waits, suspended, for a worker to make its answer; the
    // library calls again once it is resumed.
    const bool onSideWorkers = exchange->response.onSideWorkers;
    exchange->response = HttpResponse();
    MHD_suspend_connection(connection);
    HttpServer::Workers& workers = onSideWorkers ? *server.sideWorkers_ : *server.workers_;
    const bool taken = workers.Submit([&server, exchange, connection] {
      server.handler_(exchange->request, exchange->response, true);
      // Taken before the answer goes to the connection, which may send and
      // free it at once.
      const std::function<void()> produce = std::move(exchange->response.produce);
      exchange->response.produce = nullptr;
      if (exchange->response.body.streamed) {
        server.streaming_.Add(exchange->response.body.streamed->SharedPipe());
      }
      exchange->answered.store(true);
      MHD_resume_connection(connection);
      if (produce) produce();
    });
    if (!taken) {
      exchange->response = BusyAnswer();
      exchange->answered.store(true);
      MHD_resume_connection(connection);
    }
    return MHD_YES;
  }

  static HttpResponse RefusalAnswer(int status);
  static HttpResponse BusyAnswer();
  static MHD_Result Queue(MHD_Connection* connection, HttpResponse response, bool close);
  static MHD_Result QueueAnswer(MHD_Connection* connection, const HttpRequest& request,
                                HttpResponse& response);
  static MHD_Result Send(MHD_Connection* connection, HttpResponse& response, std::uint64_t first,
                         std::uint64_t length);
};

HttpResponse HttpCallbacks::RefusalAnswer(int status) {
  HttpResponse response;
  response.status = status;
  response.SetContent(HttpBody::Text("The request was refused.\n"), "text/plain");
  return response;
}

HttpResponse HttpCallbacks::BusyAnswer() {
  HttpResponse response;
  response.status = 503;
  response.SetContent(HttpBody::Text("The server is busy: try again in a moment.\n"), "text/plain");
  response.SetHeader("Retry-After", "1");
  response.SetHeader("Cache-Control", "no-store");
  return response;
}

MHD_Result HttpCallbacks::Queue(MHD_Connection* connection, HttpResponse response, bool close) {
  if (close) response.SetHeader(MHD_HTTP_HEADER_CONNECTION, "close");
  return Send(connection, response, 0, response.body.size);
}

MHD_Result HttpCallbacks::QueueAnswer(MHD_Connection* connection, const HttpRequest& request,
                                      HttpResponse& response) {
  std::uint64_t first = 0;
  std::uint64_t length = response.body.size;
  if (response.status == 200 && response.Header("ETag") != nullptr) {
    // A body still being made has no size to take a range of: it goes whole.
    if (!response.body.streamed) response.SetHeader("Accept-Ranges", "bytes");
    if (ClientCopyIsCurrent(request, response)) {
      response.status = 304;
      response.body = HttpBody();
      length = 0;
    } else if (const std::string* rangeHeader = request.Header("Range");
               rangeHeader != nullptr && !response.body.streamed &&
               RangeApplies(request, response)) {
      ByteRange range;
      const std::string total = std::to_string(response.body.size);
      switch (ParseRange(*rangeHeader, response.body.size, range)) {
        case RangeAnswer::kWhole:
          break;
        case RangeAnswer::kPart:
          response.status = 206;
          first = range.first;
          length = range.length;
          response.SetHeader("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(first + length - 1) + "/" + total);
          break;
        case RangeAnswer::kUnsatisfiable:
          response.status = 416;
          response.body = HttpBody();
          length = 0;
          response.SetHeader("Content-Range", "bytes */" + total);
          break;
      }
    }
  }
  return Send(connection, response, first, length);
}

MHD_Result HttpCallbacks::Send(MHD_Connection* connection, HttpResponse& response,
                               std::uint64_t first, std::uint64_t length) {
  MHD_Response* answer = ResponseFor(connection, response.body, first, length);
  if (answer == nullptr) return MHD_NO;
  // No answer may be framed by another origin's page, whatever made it: a
  // framing page could overlay it and lead clicks or typed text.
  MHD_add_response_header(answer, "Content-Security-Policy", "frame-ancestors 'self'");
  MHD_add_response_header(answer, "X-Frame-Options", "SAMEORIGIN");
  // Nor embedded by a page of any other origin (a script, a style, an image).
  MHD_add_response_header(answer, "Cross-Origin-Resource-Policy", "same-origin");
  // The library's own Date is off (it would format one for each answer).
  MHD_add_response_header(answer, MHD_HTTP_HEADER_DATE, DateNow());
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(response.status), answer);
  MHD_destroy_response(answer);
  return queued;
}

HttpServer::HttpServer(HttpHandler handler, const HttpLimits& limits)
    : handler_(std::move(handler)), limits_(limits) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Bind(int port) {
  // Taken before the socket closes, which may set errno again.
  const auto failed = [this] {
    lastError_ = errno;
    return -1;
  };
  platform::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return failed();
  const int on = 1;
  setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(sock.Get(), kListenBacklog) != 0) {
    return failed();
  }
  socklen_t length = sizeof address;
  if (getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failed();
  }
  listener_ = std::move(sock);
  return ntohs(address.sin_port);
}

MHD_Daemon* HttpServer::StartDaemon(int place, unsigned connectionLimit, std::size_t memoryEach,
                                    std::size_t threads) {
  // Connections come from HttpConnections, which accepts them; the library's own
  // bound on them stays above the one kept there, so that it never refuses
  // one itself (see Start).
  return MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
          MHD_ALLOW_SUSPEND_RESUME | MHD_USE_SUPPRESS_DATE_NO_CLOCK,
      0, nullptr, nullptr, &HttpCallbacks::Serve, this, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(std::max<std::size_t>(threads, 1)), MHD_OPTION_CONNECTION_LIMIT,
      connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memoryEach, MHD_OPTION_URI_LOG_CALLBACK,
      &HttpCallbacks::StartExchange, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &HttpCallbacks::EndExchange, connections_.get(), MHD_OPTION_NOTIFY_CONNECTION,
      &HttpCallbacks::NotifyConnection,
      connections_->ContextOf(static_cast<HttpConnections::Place>(place)),
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
}

bool HttpServer::Start() {
  if (!listener_ || connections_) return false;
  // What the library and the threads leave in errno is the reason, if any.
  errno = 0;
  const unsigned connections = ConnectionsWithinDescriptors(limits_.connections);
  const unsigned large = std::max(1u, std::min(limits_.largeHeadConnections, connections));
  workers_ = std::make_unique<Workers>(limits_.workers);
  sideWorkers_ =
      std::make_unique<Workers>(limits_.sideWorkers, std::max<std::size_t>(limits_.sideWaiting, 1));
  connections_ = std::make_unique<HttpConnections>(listener_.Get(), limits_, connections, large);
  // Connections shut down but not yet closed by the library still count
  // there, hence the margin; so do those handed over and not yet taken.
  const std::size_t largeThreads = std::max<std::size_t>(limits_.threads / 2, 1);
  ordinary_ = StartDaemon(HttpConnections::kOrdinary,
                          connections + connections / 2 + static_cast<unsigned>(limits_.threads),
                          kOrdinaryConnectionBytes, limits_.threads);
  large_ =
      StartDaemon(HttpConnections::kLarge, large + large / 2 + static_cast<unsigned>(largeThreads),
                  LargeConnectionBytes(limits_), largeThreads);
  if (ordinary_ == nullptr || large_ == nullptr || !connections_->Start(ordinary_, large_)) {
    lastError_ = errno;
    Stop();
    return false;
  }
  return true;
}

void HttpServer::Stop() {
  // No connection is taken any more; those not yet handed over are closed.
  if (connections_) connections_->Stop();
  // A body being made for a client that stopped reading would keep its
  // worker until the idle timeout.
  streaming_.CutAll();
  // The library must not stop while a connection is suspended: the workers
  // finish first, and later answers are made where they are asked for.
  if (workers_) workers_->Stop();
  if (sideWorkers_) sideWorkers_->Stop();
  for (MHD_Daemon** daemon : {&ordinary_, &large_}) {
    if (*daemon != nullptr) MHD_stop_daemon(*daemon);
    *daemon = nullptr;
  }
  connections_.reset();
  workers_.reset();
  sideWorkers_.reset();
  listener_ = platform::UniqueFd();
}

std::optional<int> HttpServer::RefusalOfHead(const HttpRequest& request, bool folded) const {
  if (request.target.size() > limits_.targetBytes) return 414;
  // A head that parsers may read differently (the library reads most of
  // these leniently) is refused: a name with a blank before its colon, a
  // folded line, a bare CR, a second Host.
  if (folded || !IsToken(request.method) || !IsTarget(request.target)) return 400;
  // One pass over the headers, which every request makes.
  std::size_t cookieBytes = 0;
  std::size_t otherBytes = 0;
  std::size_t hosts = 0;
  std::size_t lengths = 0;
  const std::string* length = nullptr;
  bool transferEncoding = false;
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsFieldValue(value)) return 400;
    const std::size_t bytes = name.size() + value.size() + 4;
    if (EqualsIgnoringAsciiCase(name, "Cookie")) {
      cookieBytes += bytes;
      continue;
    }
    otherBytes += bytes;
    if (EqualsIgnoringAsciiCase(name, "Host")) {
      ++hosts;
    } else if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
      if (lengths++ == 0) length = &value;
    } else if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      transferEncoding = true;
    }
  }
  if (hosts > 1) return 400;
  // Cookies have a bound of their own: pages of other origins on this host
  // can make the browser send many, and the other headers stay small.
  if (otherBytes > limits_.headerBytes || cookieBytes > limits_.cookieBytes) return 431;
  // Framing a proxy or a second parser could read otherwise is refused.
  if (lengths > 1 || (lengths == 1 && transferEncoding)) return 400;
  if (length != nullptr) {
    const auto declared = ParseNumber(Trimmed(*length));
    if (!declared) return 400;
    if (*declared > limits_.bodyBytes) return 413;
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") return 405;
  return std::nullopt;
}

bool HttpServer::CompleteRequest(HttpRequest& request) {
  const std::size_t question = request.target.find('?');
  std::optional<std::string> path =
      DecodePercentEscapes(std::string_view(request.target).substr(0, question));
  if (!path) return false;
  request.path = std::move(*path);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  return true;
}
