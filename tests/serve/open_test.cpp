// `ambrel open` as a user's double-click runs it: one background server per
// user, found through its control socket or started, a one-time link handed
// to the browser ($BROWSER here: a script that records it), a socket left by
// a killed server replaced, and the server gone after its idle time or on
// `ambrel serve --stop`. The control socket answers its own user only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/serve/control.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kWait = std::chrono::seconds(15);

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet).
bool HasEnded(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitUntilEnded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!HasEnded(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process listening on the control socket `path`, or -1.
pid_t ListenerOf(const fs::path& path) {
  std::string problem;
  const platform::UniqueFd connection = ConnectToControl(path, problem);
  if (!connection) return -1;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return -1;
  return credentials.pid;
}

class OpenTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    const fs::path browser = home_.WriteFile("browser.sh", {});
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << (home_ / "links").string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    setenv("BROWSER", browser.c_str(), 1);
    unsetenv("AMBREL_IDLE_SECONDS");
    for (const char* folder : {"first", "second"}) {
      fs::create_directories(docs_ / folder);
      WriteServedPackage(docs_ / folder / (std::string(folder) + ".amb"), u"index.htm",
                         {{u"index.htm", "<title>T</title><p>start of " + std::string(folder)},
                          {u"more/page.htm", "<p>inner page of " + std::string(folder)}});
    }
  }
  void TearDown() override {
    const pid_t server = ListenerOf(socket_);
    if (server > 0) {
      RunToolQuietly({"serve", "--stop"});
      if (!WaitUntilEnded(server)) kill(server, SIGKILL);
    }
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "BROWSER", "AMBREL_IDLE_SECONDS"}) {
      unsetenv(name);
    }
  }

  // The addresses the browser was given, in order.
  std::vector<std::string> Given() const {
    std::vector<std::string> given;
    std::ifstream in(home_ / "links");
    for (std::string line; std::getline(in, line);) given.push_back(line);
    return given;
  }

  // The login links the browser was led to, in order: each address given is
  // a page of the user's own that leads on to one.
  std::vector<std::string> Links() const {
    std::vector<std::string> links;
    for (const std::string& address : Given()) {
      EXPECT_TRUE(address.starts_with("file://")) << address;
      const fs::path page = DecodePercentEscapes(address.substr(7)).value_or("");
      EXPECT_EQ(fs::status(page).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << page;
      const std::string text = ReadAll(page);
      const std::string start = "id=\"login\" href=\"";
      const std::size_t at = text.find(start);
      if (at == std::string::npos) {
        ADD_FAILURE() << "no link in " << page << ": " << text;
        continue;
      }
      std::string link = text.substr(at + start.size());
      link = link.substr(0, link.find('"'));
      for (std::size_t amp; (amp = link.find("&amp;")) != std::string::npos;) {
        link.replace(amp, 5, "&");
      }
      links.push_back(link);
    }
    return links;
  }

  // `link` fetched as a browser opens it: redirects followed, cookies kept
  // in `jar`.
  std::string Fetch(const std::string& link, const std::string& jar) const {
    const fs::path out = home_ / "fetched";
    fs::remove(out);
    const std::string jarPath = (home_ / jar).string();
    const std::string command = "curl -s -L --max-time 10 -c '" + jarPath + "' -b '" + jarPath +
                                "' -o '" + out.string() + "' '" + link + "'";
    if (std::system(command.c_str()) != 0) return {};
    return ReadAll(out);
  }

  const TempDir home_;
  const TempDir docsDir_;
  const fs::path docs_ = docsDir_.Path();
  const fs::path socket_ = home_ / "run/ambrel/control";
};

TEST_F(OpenTest, OnePackageAfterAnotherOpensThroughOneServerWithOneTimeLinks) {
  ASSERT_EQ(RunToolQuietly({"open", (docs_ / "first/first.amb").string()}), 0)
      << ReadAll(home_ / "state/ambrel/serve.log");
  ASSERT_EQ(Links().size(), 1u);
  // What other users can read of the browser's command line logs no one in.
  EXPECT_EQ(Given()[0].find("login"), Given()[0].find("login-")) << Given()[0];
  EXPECT_EQ(Given()[0].find("127.0.0.1"), std::string::npos) << Given()[0];
  EXPECT_NE(Fetch(Links()[0], "jar").find("start of first"), std::string::npos);
  const pid_t server = ListenerOf(socket_);
  ASSERT_GT(server, 0);
  EXPECT_EQ(fs::status(home_ / "run/ambrel").permissions() & fs::perms::all, fs::perms::owner_all);

  // Another folder, and an inner path: the same server serves it too.
  ASSERT_EQ(RunToolQuietly({"open", (docs_ / "second/second.amb").string(), "more/page.htm"}), 0);
  ASSERT_EQ(Links().size(), 2u);
  EXPECT_NE(Fetch(Links()[1], "other-jar").find("inner page of second"), std::string::npos);
  EXPECT_EQ(ListenerOf(socket_), server);
  // The first folder is still served, to a browser that logged in.
  const std::string port = Links()[0].substr(0, Links()[0].find('/', 7));
  EXPECT_NE(Fetch(port + "/first/first.amb/", "jar").find("start of first"), std::string::npos);

  // A link logs a browser in once: a second browser gets no session from it.
  EXPECT_EQ(Fetch(Links()[0], "third-jar").find("start of first"), std::string::npos);
  // The log holds no secret of the server's.
  const std::string log = ReadAll(home_ / "state/ambrel/serve.log");
  EXPECT_EQ(log.find("token="), std::string::npos) << log;
  EXPECT_EQ(log.find("login="), std::string::npos) << log;
}

TEST_F(OpenTest, ASocketLeftByAKilledServerIsReplaced) {
  ASSERT_EQ(RunToolQuietly({"open", (docs_ / "first/first.amb").string()}), 0);
  const pid_t killed = ListenerOf(socket_);
  ASSERT_GT(killed, 0);
  kill(killed, SIGKILL);
  ASSERT_TRUE(WaitUntilEnded(killed));
  ASSERT_TRUE(fs::is_socket(socket_));

  ASSERT_EQ(RunToolQuietly({"open", (docs_ / "first/first.amb").string()}), 0);
  const pid_t replacing = ListenerOf(socket_);
  EXPECT_GT(replacing, 0);
  EXPECT_NE(replacing, killed);
  ASSERT_EQ(Links().size(), 2u);
  EXPECT_NE(Fetch(Links()[1], "jar").find("start of first"), std::string::npos);
}

TEST_F(OpenTest, TheServerStopsWhenIdleAndOnServeStop) {
  setenv("AMBREL_IDLE_SECONDS", "1", 1);
  ASSERT_EQ(RunToolQuietly({"open", (docs_ / "first").string()}), 0);
  const pid_t idle = ListenerOf(socket_);
  ASSERT_GT(idle, 0);
  EXPECT_TRUE(WaitUntilEnded(idle));
  EXPECT_FALSE(fs::exists(socket_));

  unsetenv("AMBREL_IDLE_SECONDS");
  ASSERT_EQ(RunToolQuietly({"open", (docs_ / "first").string()}), 0);
  const pid_t stopped = ListenerOf(socket_);
  ASSERT_GT(stopped, 0);
  EXPECT_EQ(RunToolQuietly({"serve", "--stop"}), 0);
  EXPECT_TRUE(WaitUntilEnded(stopped));
  EXPECT_EQ(RunToolQuietly({"serve", "--stop"}), 1);
}

TEST_F(OpenTest, WhatIsNoPackageStartsNoServer) {
  const fs::path notes = docsDir_.WriteFile("notes.txt", {});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"open", notes.string()},
                                               {"open", (docs_ / "missing.amb").string()},
                                               {"open"},
                                               {"open", docs_.string(), "inner/path"}}) {
    EXPECT_NE(RunToolQuietly(args), 0) << args.back();
  }
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_TRUE(Links().empty());
}

TEST(ControlSocketTest, OnlyItsOwnUserIsAnswered) {
  EXPECT_TRUE(IsOwnUser(1000, 1000));
  EXPECT_FALSE(IsOwnUser(0, 1000));
  EXPECT_FALSE(IsOwnUser(1000, 0));

  const TempDir folder;
  const fs::path path = folder / "control";
  int asked = 0;
  ControlListener listener([&asked](const std::vector<std::string>& request) {
    ++asked;
    return request;
  });
  ASSERT_EQ(listener.Listen(path), std::nullopt);
  listener.Start();
  std::string problem;
  {
    const platform::UniqueFd own = ConnectToControl(path, problem);
    ASSERT_TRUE(own) << problem;
    EXPECT_EQ(ExchangeOverControl(own.Get(), {"echo", "a\nb"}),
              (std::vector<std::string>{"echo", "a\nb"}));
  }
  EXPECT_EQ(asked, 1);

  if (geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to be made";
  // The socket opened to all, so that only the peer check stands between.
  fs::permissions(folder.Path(), fs::perms::all);
  fs::permissions(path, fs::perms::all);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const platform::UniqueFd other(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(other.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    const auto reply = ExchangeOverControl(other.Get(), {"echo"});
    // Closed unanswered: no reply, or the connection cut before the request.
    _exit(!reply || reply->empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  listener.Stop();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
