// `ambrel serve` run as a user runs it, for the tests: a child process on a
// free port, its address read from what it prints, stopped with Ctrl-C.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ServeProcess {
 public:
  // Starts the tool on `root` with `--port PORT` (0: a free one) and
  // `extraArgs`; `scratch` takes its error output and its secret (as its
  // state folder). `environment` ("NAME=value") is set for it besides.
  // Started() tells whether the address came within the wait.
  ServeProcess(const std::filesystem::path& root, const std::filesystem::path& scratch,
               int port = 0, const std::vector<std::string>& extraArgs = {},
               const std::vector<std::string>& environment = {});
  // The process's id, for looking at it in /proc.
  pid_t Pid() const { return pid_; }
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // The printed address: http://127.0.0.1:PORT/?token=...
  const std::string& TokenUrl() const { return tokenUrl_; }
  std::string Token() const;
  // Shows the token once, as the printed address does, and returns the
  // session cookie it sets ("name=value"), or "" when none came.
  std::string OpenSession() const;
  // Everything it printed on standard output, and its log so far.
  const std::string& Output() const { return output_; }
  std::string Log() const;

  // Sends SIGINT and waits (bounded); the exit status, or nothing when it had
  // to be killed.
  std::optional<int> Stop();

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string tokenUrl_;
  std::string output_;
  std::filesystem::path logPath_;
};

// Any other program the tests start (the browser's driver): stopped with
// SIGTERM, then SIGKILL, when it goes.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& logPath);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Writes a package of `streams` (inner path, text), each encoded both ways,
// with `startFile` and, when not empty, `password`; fails the test when it
// cannot.
void WriteServedPackage(const std::filesystem::path& path, const std::u16string& startFile,
                        const std::vector<std::pair<std::u16string, std::string>>& streams,
                        const std::u16string& password = u"");

// Runs the built tool to completion (standard input empty); its exit status.
int RunToolQuietly(const std::vector<std::string>& args);

// What the built tool writes on standard output, run to completion;
// nothing when it fails or does not end.
std::optional<std::string> ToolOutput(const std::vector<std::string>& args);

// A free TCP port on 127.0.0.1 at the moment of asking.
int FreePort();

// Waits, within a bound, until the server on `port` names no package whose
// index it is still building, as a search of `cookie`'s session sees it.
bool WaitUntilIndexed(int port, const std::string& cookie);

// One HTTP exchange over a plain socket, so that the tests send exactly the
// bytes they mean (paths a client library would clean up, oversized heads).
// The raw answer, or what arrived before the wait ran out.
// `sent`, when given, receives how many bytes of the request the server took
// before it stopped reading.
std::string RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds wait = std::chrono::seconds(20),
                        std::size_t* sent = nullptr);

// The status code of a raw HTTP answer, or -1.
int StatusOf(const std::string& answer);

// A header's value in a raw HTTP answer, or "".
std::string HeaderOf(const std::string& answer, const std::string& name);

// The body of a raw HTTP answer, its chunks joined when it was sent chunked.
// `whole`, when given, tells whether it came complete: its last chunk, or
// every byte its Content-Length names (a body sent neither way counts whole).
std::string BodyOfAnswer(const std::string& answer, bool* whole = nullptr);

// The "name=value" part of a Set-Cookie header's value.
std::string CookieOf(const std::string& setCookie);

// Requests as a browser makes them once it opened the printed address with
// `indexCookie`: "/" from the index, every other target from its document's
// own origin (<label>.<random>.localhost), entered once per document with the
// ticket the index hands over. Targets the index answers itself (a refusal,
// the redirect that adds a package's slash) give the index's answer.
// Connections always go to 127.0.0.1; the Host header names the origin.
class Browsing {
 public:
  Browsing(int port, std::string indexCookie);

  // One raw exchange: `extra` are further header lines, each with its CRLF.
  std::string Raw(const std::string& method, const std::string& target,
                  const std::string& extra = "", const std::string& body = "");
  // The host and cookie of the origin `target` is served from; nothing, and
  // the index's own answer in `indexAnswer`, when the index hands nothing over.
  std::optional<std::pair<std::string, std::string>> Enter(const std::string& target,
                                                           std::string* indexAnswer = nullptr);
  const std::string& IndexCookie() const { return indexCookie_; }

 private:
  const int port_;
  const std::string indexCookie_;
  std::mutex mutex_;
  std::map<std::string, std::string> cookiesByHost_;
};
