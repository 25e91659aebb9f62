// The connection loop of `ambrel serve`. The HTTP library reads a request's
// header lines without a bound on their number, and a read timeout that only
// bounds each read; this loop gives every request on a connection a budget of
// bytes and a deadline, and leaves parsing, routing and answering to the
// library.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

struct ConnectionLimits {
  // Every byte of one request: request line, headers and body.
  std::size_t requestBytes = 96 * 1024;
  // From a request's first byte to its last.
  std::chrono::milliseconds readDeadline{10000};
  // From a request's first byte to the end of its answer.
  std::chrono::milliseconds exchangeDeadline{120000};
};

class BoundedHttpServer : public httplib::Server {
 public:
  explicit BoundedHttpServer(const ConnectionLimits& limits) : limits_(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits, in short steps so that a stop is not held up, for the next request
  // on a kept-alive connection.
  bool WaitForNextRequest(socket_t sock) const;

  const ConnectionLimits limits_;
};
