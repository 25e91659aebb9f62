#include "tools/ambrel/serve_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), most).count());
}

bool PollFor(int sock, short events, int milliseconds) {
  pollfd wanted{sock, events, 0};
  int ready = 0;
  do {
    ready = poll(&wanted, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (wanted.revents & (events | POLLHUP | POLLERR)) != 0;
}

void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    port = ntohs(v6.sin6_port);
  }
  ip = text.data();
}

// A connection as the library reads and writes it, with the library's
// per-read and per-write timeouts, plus the request's budget and deadlines.
class BoundedSocketStream final : public httplib::Stream {
 public:
  BoundedSocketStream(int sock, std::chrono::milliseconds readTimeout,
                      std::chrono::milliseconds writeTimeout, const ConnectionLimits& limits)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout), limits_(limits) {}

  void StartRequest() {
    bytesLeft_ = limits_.requestBytes;
    const Clock::time_point now = Clock::now();
    readDeadline_ = now + limits_.readDeadline;
    exchangeDeadline_ = now + limits_.exchangeDeadline;
  }
  bool HasBufferedBytes() const { return bufferAt_ < bufferEnd_; }

  bool is_readable() const override {
    return HasBufferedBytes() ||
           PollFor(sock_, POLLIN, MillisecondsUntil(readDeadline_, readTimeout_));
  }
  bool is_writable() const override {
    return PollFor(sock_, POLLOUT, MillisecondsUntil(exchangeDeadline_, writeTimeout_));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (bytesLeft_ == 0) return -1;
    if (!HasBufferedBytes()) {
      if (!is_readable()) return -1;
      ssize_t got = 0;
      do {
        got = recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      bufferAt_ = 0;
      bufferEnd_ = static_cast<std::size_t>(got);
    }
    const std::size_t count = std::min({size, bufferEnd_ - bufferAt_, bytesLeft_});
    std::memcpy(ptr, buffer_.data() + bufferAt_, count);
    bufferAt_ += count;
    bytesLeft_ -= count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      AddressOf(address, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      AddressOf(address, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  const int sock_;
  const std::chrono::milliseconds readTimeout_;
  const std::chrono::milliseconds writeTimeout_;
  const ConnectionLimits& limits_;
  std::array<char, 4096> buffer_{};
  std::size_t bufferAt_ = 0;
  std::size_t bufferEnd_ = 0;
  std::size_t bytesLeft_ = 0;
  Clock::time_point readDeadline_{};
  Clock::time_point exchangeDeadline_{};
};

std::chrono::milliseconds Duration(time_t seconds, time_t microseconds) {
  return std::chrono::milliseconds(seconds * 1000 + microseconds / 1000);
}

}  // namespace

bool BoundedHttpServer::WaitForNextRequest(socket_t sock) const {
  constexpr int kStepMilliseconds = 100;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
  // Stop closes the listening socket first and lets the workers finish.
  while (svr_sock_ != INVALID_SOCKET) {
    const int wait = MillisecondsUntil(deadline, std::chrono::milliseconds(kStepMilliseconds));
    if (PollFor(sock, POLLIN, wait)) return true;
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

bool BoundedHttpServer::process_and_close_socket(socket_t sock) {
  BoundedSocketStream stream(sock, Duration(read_timeout_sec_, read_timeout_usec_),
                             Duration(write_timeout_sec_, write_timeout_usec_), limits_);
  bool served = false;
  for (std::size_t left = std::max<std::size_t>(keep_alive_max_count_, 1); left > 0; --left) {
    if (!stream.HasBufferedBytes() && !WaitForNextRequest(sock)) break;
    stream.StartRequest();
    bool closed = false;
    served = process_request(stream, left == 1, closed, nullptr);
    if (!served || closed) break;
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return served;
}
