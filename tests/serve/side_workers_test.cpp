// The HTTP layer's side workers, in process: answers sent there (searches)
// never hold up the workers of the others, and past their bound the answer is
// 503 with Retry-After at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/ambrel/serve/http.h"

namespace {

// Holds every side answer until it is opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock hold(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
  }
  bool WaitForWaiting(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return waiting_ >= count; });
  }
  void Open() {
    const std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(SideWorkersTest, SlowSideAnswersHoldUpNoOtherAndTheirQueueIsBounded) {
  Gate gate;
  HttpLimits limits;
  limits.workers = 2;
  limits.sideWorkers = 1;
  limits.sideWaiting = 1;
  HttpServer server(
      [&](const HttpRequest& request, HttpResponse& response, bool mayWait) {
        if (!mayWait) {
          // Every answer is made on a worker; "/slow" on a side one.
          response.onSideWorkers = request.path == "/slow";
          return false;
        }
        if (request.path == "/slow") gate.Wait();
        response.body = HttpBody::Text("done " + request.path);
        return true;
      },
      limits);
  const int port = server.Bind(0);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.Start());
  const auto get = [port](const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    const auto answer = client.Get(path.c_str());
    return answer ? std::make_pair(answer->status, answer->get_header_value("Retry-After"))
                  : std::make_pair(-1, std::string());
  };

  // One side answer runs (held at the gate) and one waits for it; a third
  // finds no room and is refused at once, while the other workers answer.
  std::vector<std::future<std::pair<int, std::string>>> slow;
  for (int i = 0; i < 3; ++i) slow.push_back(std::async(std::launch::async, get, "/slow"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  std::optional<std::size_t> refused;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!refused && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (slow[i].wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) refused = i;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(slow[*refused].get(), std::make_pair(503, std::string("1")));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/page").first, 200);

  gate.Open();
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (i != *refused) {
      EXPECT_EQ(slow[i].get().first, 200);
    }
  }
  server.Stop();
}

}  // namespace
