// The HTTP layer's bounds against other local programs, in process and over
// raw sockets: a request that comes too slowly is cut off by its deadline
// however it dribbles, connections that hold no whole request are the first
// to go at the bound, a Cookie header as large as a browser sends is taken
// while other headers stay bounded, and heads that parsers may read
// differently are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique.h"
#include "tools/ambrel/serve/http.h"

namespace {

using namespace std::chrono_literals;

// One client connection, read and written in whole requests and answers.
class RawClient {
 public:
  explicit RawClient(int port) : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = socket_ && connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address) == 0;
  }

  bool Connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(socket_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The status of the next answer (its body read past), or nothing when the
  // connection closes first or nothing comes within `bound`.
  std::optional<int> Status(std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive(until)) return std::nullopt;
    }
    const std::string head = received_.substr(0, end + 4);
    std::size_t length = 0;
    if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (received_.size() < end + 4 + length) {
      if (!Receive(until)) return std::nullopt;
    }
    body_ = received_.substr(end + 4, length);
    received_.erase(0, end + 4 + length);
    if (head.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    return std::stoi(head.substr(9, 3));
  }

  const std::string& Body() const { return body_; }

  // Whether the server has closed the connection (within `bound`).
  bool ClosedWithin(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (Receive(until)) {
    }
    return closed_;
  }

 private:
  bool Receive(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{socket_.Get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t size = recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (size <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(size));
    return true;
  }

  platform::UniqueFd socket_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
  std::string body_;
};

std::string Get(std::string_view headers = "") {
  return "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
}

// "name=value; ..." of `count` cookies of `bytes` each (name and value).
std::string Cookies(int count, std::size_t bytes, std::string_view prefix) {
  std::string cookies;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::string(prefix) + std::to_string(i);
    if (!cookies.empty()) cookies += "; ";
    cookies += name + "=" + std::string(bytes - name.size(), 'v');
  }
  return cookies;
}

// A server on a free port that answers every request with the size of the
// Cookie header it was given: at once, but for /slow, which a worker answers
// after twice the request deadline.
class HttpLimitsTest : public ::testing::Test {
 protected:
  void Serve(const HttpLimits& limits) {
    server_ = std::make_unique<HttpServer>(
        [deadline = limits.requestDeadline](const HttpRequest& request, HttpResponse& response,
                                            bool mayWait) {
          if (request.path == "/slow") {
            if (!mayWait) return false;
            std::this_thread::sleep_for(2 * deadline);
          }
          const std::string* cookie = request.Header("Cookie");
          response.SetContent(HttpBody::Text(std::to_string(cookie ? cookie->size() : 0)),
                              "text/plain");
          return true;
        },
        limits);
    port_ = server_->Bind(0);
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(server_->Start());
  }

  // A fresh connection's answer to `request`.
  std::optional<int> Fetch(const std::string& request) {
    RawClient client(port_);
    if (!client.Connected() || !client.Send(request)) return std::nullopt;
    return client.Status();
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpLimitsTest, AHeadThatDribblesIsCutOffByItsDeadlineWhileAPromptOneIsAnswered) {
  HttpLimits limits;
  limits.requestDeadline = 1s;
  Serve(limits);
  // The deadline is the request's, not its answer's.
  RawClient patient(port_);
  ASSERT_TRUE(patient.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // A byte every few hundred ms is far faster than any idle timeout: only a
  // deadline on the whole request closes these. They dribble a first head, a
  // second head after an answer, a head past the size of an ordinary one,
  // and a body.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::make_unique<RawClient>(port_));
  ASSERT_TRUE(slow[0]->Send("GET /"));
  ASSERT_TRUE(slow[1]->Send(Get()));
  ASSERT_EQ(slow[1]->Status(), 200);
  ASSERT_TRUE(slow[1]->Send("GET /"));
  ASSERT_TRUE(slow[2]->Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                            std::string(40 * 1024, 'p')));
  ASSERT_TRUE(
      slow[3]->Send("POST /page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"));
  std::vector<bool> closed(slow.size(), false);
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(Fetch(Get()), 200);
    bool all = true;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (!closed[i]) closed[i] = !slow[i]->Send("a");
      if (!closed[i]) closed[i] = slow[i]->ClosedWithin(100ms);
      all = all && closed[i];
    }
    if (all) break;
  }
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(closed[i]) << "slow client " << i;
  EXPECT_EQ(patient.Status(), 200);
}

TEST_F(HttpLimitsTest, AtTheBoundConnectionsWithoutAWholeRequestGoFirst) {
  HttpLimits limits;
  limits.connections = 50;
  limits.largeHeadConnections = 4;
  limits.requestDeadline = 60s;
  Serve(limits);
  // More half-open connections than the bound allows, of every kind: heads
  // begun, connections idle after an answer, large heads begun.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 60; ++i) {
    holders.push_back(std::make_unique<RawClient>(port_));
    holders.back()->Send("GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  for (int i = 0; i < 10; ++i) {
    holders.push_back(std::make_unique<RawClient>(port_));
    holders.back()->Send(Get());
    EXPECT_EQ(holders.back()->Status(), 200);
  }
  for (int i = 0; i < 10; ++i) {
    holders.push_back(std::make_unique<RawClient>(port_));
    holders.back()->Send(Get("Cookie: " + Cookies(10, 4096, "foreign")));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Fetch(Get()), 200);
    EXPECT_EQ(Fetch(Get("Cookie: " + Cookies(10, 4096, "c") + "; own=1\r\n")), 200);
  }
  // The oldest went for the newer ones.
  EXPECT_TRUE(holders.front()->ClosedWithin(5s));
}

TEST_F(HttpLimitsTest, ForeignCookiesAreTakenWhileOtherHeadersStayBounded) {
  Serve(HttpLimits());
  const std::string own = "ambrel_session_1=0123456789abcdef";
  // 40 KB of cookies of other origins and the server's own.
  const std::string someCookies = Cookies(10, 4096, "foreign") + "; " + own;
  RawClient client(port_);
  ASSERT_TRUE(client.Send(Get("Cookie: " + someCookies + "\r\n")));
  EXPECT_EQ(client.Status(), 200);
  EXPECT_EQ(client.Body(), std::to_string(someCookies.size()));
  // As many as a browser keeps for one host, 180 of 4 KB.
  const std::string mostCookies = Cookies(179, 4096, "foreign") + "; " + own;
  EXPECT_EQ(Fetch(Get("Cookie: " + mostCookies + "\r\n")), 200);
  // As many small cookies as a browser keeps for one host, in a head just
  // small enough for an ordinary connection, and just too large for one.
  for (const std::size_t bytes : {60u, 70u}) {
    const std::string many = Cookies(230, bytes, "small") + "; " + own;
    RawClient client(port_);
    ASSERT_TRUE(client.Send(Get("Cookie: " + many + "\r\n")));
    EXPECT_EQ(client.Status(), 200) << bytes;
    EXPECT_EQ(client.Body(), std::to_string(many.size())) << bytes;
  }
  // A connection opened with a small head takes later ones of some cookies.
  RawClient reused(port_);
  ASSERT_TRUE(reused.Send(Get()));
  EXPECT_EQ(reused.Status(), 200);
  ASSERT_TRUE(reused.Send(Get("Cookie: " + Cookies(4, 4096, "foreign") + "; " + own + "\r\n")));
  EXPECT_EQ(reused.Status(), 200);

  EXPECT_EQ(Fetch(Get("X-Big: " + std::string(20 * 1024, 'b') + "\r\n")), 431);
  EXPECT_EQ(Fetch(Get("Cookie: " + Cookies(200, 4096, "c") + "\r\n")), 431);
}

TEST_F(HttpLimitsTest, HeadsThatParsersMayReadDifferentlyAreRefused) {
  Serve(HttpLimits());
  const std::string line = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const struct {
    const char* name;
    std::string request;
  } heads[] = {
      {"space before a colon", line + "X-A : b\r\n\r\n"},
      {"tab before a colon", line + "X-A\t: b\r\n\r\n"},
      {"space before the first header's name", "GET /page HTTP/1.1\r\n X-A: b\r\nHost: a\r\n\r\n"},
      {"line folded with a space", line + "X-A: b\r\n c\r\n\r\n"},
      {"line folded with a tab", line + "X-A: b\r\n\tc d\r\n\r\n"},
      {"folded Host", "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n .evil\r\n\r\n"},
      {"bare CR in a value", line + "X-A: b\rX-B: c\r\n\r\n"},
      {"bare CR ending a line", line + "X-A: b\r\r\n\r\n"},
      {"bare CR in a name", line + "X\rA: b\r\n\r\n"},
      {"bare CR in the target", "GET /pa\rge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"control character in the method", "G\x01T /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"quote in a name", line + "X\"A: b\r\n\r\n"},
      {"two Host headers", line + "Host: 127.0.0.2\r\n\r\n"},
      {"two Content-Lengths", line + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
      {"escaped zero byte in the path", "GET /pa%00ge HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (const auto& head : heads) EXPECT_EQ(Fetch(head.request), 400) << head.name;
  EXPECT_EQ(Fetch(line + "X-A: b\r\nX-Empty:\r\n\r\n"), 200);
}

}  // namespace
