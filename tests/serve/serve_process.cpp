/*
 * Runs the tool as a child process for the tests and talks to it over plain sockets, so that they
 * see each answer's bytes as sent. ServeProcess starts the server, reads its address and token
 * from its standard output and stops it when destroyed. RawExchange carries single requests, and
 * small parsers take the status, headers and body out of the text it returns. Browsing builds on
 * these: it trades the index's session cookie for one at a document's host, remembers that cookie
 * and sends later requests there. Children are started by Spawn and must be reaped through
 * WaitBounded or StopChild.
 */
#include "tests/serve/serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>
#include <thread>
#include <tuple>

#include "package/package_writer.h"
#include "tests/support/package_settings.h"
#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Bounds the whole wait for the server's address, not each single read.
constexpr auto kStartWait = std::chrono::seconds(30);
// StopChild may spend this twice, once after the signal asked for and once after SIGKILL.
constexpr auto kStopWait = std::chrono::seconds(20);

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, and by then the number might belong to another open
  // file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Gives poll its timeout. A deadline that has passed yields 0, since a negative timeout would make
// poll wait without end.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The environment of this process, with `overrides` ("NAME=value") in place.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name =
        std::string_view(*entry).substr(0, std::string_view(*entry).find('='));
    // Names are compared up to the "=", so an override "A=2" drops an inherited "A=1" but leaves
    // "AB=1" alone.
    const bool replaced =
        std::any_of(overrides.begin(), overrides.end(),
                    [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
    if (!replaced) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());
  return environment;
}

// Starts args[0], which must be a path since PATH is not searched. A negative stdoutFd discards
// the child's standard output. Returns the child's pid, which the caller must reap, or -1 when it
// could not be started.
pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, const char* stderrPath,
            const std::vector<std::string>& environmentOverrides = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // The file is emptied at each start, so a second server with the same scratch folder begins a
  // new log.
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the child is
  // spawned.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The child starts with no signal blocked and SIGINT at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &interrupt);
  // Without these flags the mask and the default set above are ignored. A blocked or ignored
  // SIGINT would pass on to the child, and Stop relies on that signal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // This vector owns the text that envp points to, so it has to outlive the spawn call.
  std::vector<std::string> environment = EnvironmentWith(environmentOverrides);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified on failure, so pid is set
  // back to -1.
  if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The raw wait status once the child is reaped, or nothing when it is still
// running at the end of the wait.
std::optional<int> WaitBounded(pid_t pid, std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return at once. The child is asked about before the clock is checked,
    // so even a wait of zero looks once.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // There is no such child to wait for. As a raw status, -1 does not count as a normal exit, so
    // ExitStatus turns it into nothing.
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Takes the exit code out of a raw wait status: on Linux a child that exits with 1 has the raw
// status 256, and this gives 1. A child ended by a signal, or still running, gives nothing.
std::optional<int> ExitStatus(const std::optional<int>& waitStatus) {
  if (!waitStatus || !WIFEXITED(*waitStatus)) return std::nullopt;
  return WEXITSTATUS(*waitStatus);
}

// Asks the child to stop with `signal`; kills it when it does not in time.
std::optional<int> StopChild(pid_t pid, int signal) {
  kill(pid, signal);
  std::optional<int> status = WaitBounded(pid, kStopWait);
  if (!status) {
    kill(pid, SIGKILL);
    // SIGKILL can't be caught, so this wait is there to reap the child. The result stays empty, so
    // callers can tell a forced end from an exit.
    WaitBounded(pid, kStopWait);
    return std::nullopt;
  }
  return ExitStatus(status);
}

// True once the head and as many body bytes as its Content-Length names are
// there: the server may keep the connection open after that.
bool IsComplete(const std::string& answer) {
  const std::size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  static const std::regex contentLength(R"(\r\nContent-Length: (\d+)\r\n)", std::regex::icase);
  std::smatch match;
  // The two extra characters keep the line break after the last header, which the pattern needs
  // when Content-Length comes last.
  const std::string head = answer.substr(0, headEnd + 2);
  // An answer without a Content-Length, such as a chunked one, never counts as complete here.
  // RawExchange then reads until the server closes or the wait ends.
  if (!std::regex_search(head, match, contentLength)) return false;
  return answer.size() - (headEnd + 4) >= std::stoul(match.str(1));
}

}  // namespace

// Returns once the server has printed its address, or early when it can't be started, ends its
// output or takes too long. After an early return the address and port are not set, while pid_
// still lets Stop reap a child that did start.
ServeProcess::ServeProcess(const std::filesystem::path& root, const std::filesystem::path& scratch,
                           int port, const std::vector<std::string>& extraArgs,
                           const std::vector<std::string>& environment)
    : logPath_(scratch / "serve.log") {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;
  const Descriptor readEnd(pipeFds[0]);
  {
    // The parent's write end closes with this block. If it stayed open, the read below would never
    // see the end of the output when the child exits early.
    const Descriptor writeEnd(pipeFds[1]);
    std::vector<std::string> args = {AMBREL_TOOL_PATH, "serve",  "--root",
                                     root.string(),    "--port", std::to_string(port)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The server's secret stays in the test's folder, never the user's.
    std::vector<std::string> overrides = environment;
    overrides.push_back("XDG_STATE_HOME=" + (scratch / "state").string());
    pid_ = Spawn(args, writeEnd.Get(), logPath_.c_str(), overrides);
  }
  if (pid_ < 0) return;
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]+)");
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  char buffer[512];
  std::smatch match;
  // The output is gathered and searched again after each read, because the address may arrive in
  // pieces.
  while (!std::regex_search(output_, match, address)) {
    pollfd wanted{readEnd.Get(), POLLIN, 0};
    if (poll(&wanted, 1, MillisecondsLeft(deadline)) <= 0) return;
    const ssize_t got = read(readEnd.Get(), buffer, sizeof buffer);
    if (got <= 0) return;
    output_.append(buffer, static_cast<std::size_t>(got));
  }
  // The match refers to text inside output_, so its parts are copied before anything else changes
  // that string.
  tokenUrl_ = match.str(0);
  port_ = std::stoi(match.str(1));
}

ServeProcess::~ServeProcess() { Stop(); }

std::string ServeProcess::Token() const {
  const std::size_t equals = tokenUrl_.find("token=");
  // The 6 is the length of "token=". The token is the rest of the address.
  return equals == std::string::npos ? std::string() : tokenUrl_.substr(equals + 6);
}

// Opens the token's address as a user would and returns the cookie as "name=value", or "" when the
// answer sets none. Each call makes a new request.
std::string ServeProcess::OpenSession() const {
  const std::string answer =
      RawExchange(port_, "GET /?token=" + Token() +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return CookieOf(HeaderOf(answer, "Set-Cookie"));
}

// Reads the file afresh at each call. A running server may still add to it, so call Stop first
// when the last lines matter.
std::string ServeProcess::Log() const {
  std::ifstream file(logPath_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Gives the exit code, or nothing when there is no child, it was ended by a signal or it had to be
// killed.
std::optional<int> ServeProcess::Stop() {
  if (pid_ < 0) return std::nullopt;
  const std::optional<int> status = StopChild(pid_, SIGINT);
  // A later call, such as the destructor's, then does nothing instead of signalling a pid that may
  // have passed to another process.
  pid_ = -1;
  return status;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::filesystem::path& logPath)
    : pid_(Spawn(args, -1, logPath.c_str())) {}

ChildProcess::~ChildProcess() {
  if (pid_ >= 0) StopChild(pid_, SIGTERM);
}

// A failed ASSERT returns from this function only. The test is marked as failed, but the caller
// goes on unless it checks for that itself.
void WriteServedPackage(const std::filesystem::path& path, const std::u16string& startFile,
                        const std::vector<std::pair<std::u16string, std::string>>& streams,
                        const std::u16string& password) {
  PackageWriter writer(path.u16string().c_str(), TestPackageSettings(startFile, password));
  for (const auto& [inner, text] : streams) {
    ASSERT_EQ(writer.AddStream(inner, Bytes(text), StreamEncoding::Both), S_OK);
  }
  ASSERT_EQ(writer.Commit(), S_OK);
}

// Returns the tool's exit code, or -1 when it could not be started, was ended by a signal or ran
// past a minute.
int RunToolQuietly(const std::vector<std::string>& args) {
  std::vector<std::string> all{AMBREL_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = Spawn(all, -1, "/dev/null");
  if (pid < 0) return -1;
  const std::optional<int> status = WaitBounded(pid, std::chrono::seconds(60));
  if (!status) return StopChild(pid, SIGKILL).value_or(-1);
  return ExitStatus(status).value_or(-1);
}

std::optional<std::string> ToolOutput(const std::vector<std::string>& args) {
  std::vector<std::string> all{AMBREL_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The output goes to a temporary file, not a pipe: nobody reads while the child runs, and a full
  // pipe would block it. The file vanishes when closed.
  const std::unique_ptr<FILE, int (*)(FILE*)> output(std::tmpfile(), &std::fclose);
  if (!output) return std::nullopt;
  const pid_t pid = Spawn(all, fileno(output.get()), "/dev/null");
  if (pid < 0) return std::nullopt;
  const std::optional<int> status = WaitBounded(pid, std::chrono::seconds(60));
  if (!status) {
    StopChild(pid, SIGKILL);
    return std::nullopt;
  }
  // Output counts only from a run that exits with 0.
  if (ExitStatus(status) != 0) return std::nullopt;
  // The child wrote through a copy of this descriptor, which shares its file position, so reading
  // has to go back to the start.
  std::rewind(output.get());
  std::string text;
  char piece[1 << 16];
  for (std::size_t read; (read = std::fread(piece, 1, sizeof piece, output.get())) != 0;) {
    text.append(piece, read);
  }
  return text;
}

// Asks the search again and again until it reports that nothing is left to index. The two minutes
// are checked between requests, so a slow last answer can exceed them.
bool WaitUntilIndexed(int port, const std::string& cookie) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < bound) {
    const auto answer = client.Get("/search?q=indexed&format=json", {{"Cookie", cookie}});
    if (answer && answer->status == 200) {
      // With exceptions turned off, a body that isn't JSON gives a discarded value, which is no
      // object, and the loop tries again.
      const nlohmann::json found = nlohmann::json::parse(answer->body, nullptr, false);
      // A missing "indexing" member reads as null, which differs from the empty array, so it
      // doesn't count as finished.
      if (found.is_object() && found["indexing"] == nlohmann::json::array()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Binds to port 0 so that the kernel chooses, then reads the number back. The socket closes on
// return, so the port is free at that moment but not reserved. Returns -1 on failure.
int FreePort() {
  const Descriptor socketFd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(socketFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socketFd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

// Sends the request as given and returns what comes back until the answer is complete, the server
// closes or the wait ends, so the result may be cut short. Without a connection it returns "" and
// leaves sent untouched.
std::string RawExchange(int port, const std::string& request, std::chrono::milliseconds wait,
                        std::size_t* sent) {
  const Descriptor socketFd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socketFd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  // The server may answer and close before it has read everything we send,
  // or stop reading: the send gives up after a while.
  const timeval sendTimeout{2, 0};
  // The two seconds apply to each send call, not to the request as a whole.
  setsockopt(socketFd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  std::size_t offset = 0;
  while (offset < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test program.
    const ssize_t put =
        send(socketFd.Get(), request.data() + offset, request.size() - offset, MSG_NOSIGNAL);
    // A send that stops early is not the end: the server may already have answered, so the reading
    // below still takes place.
    if (put <= 0) break;
    offset += static_cast<std::size_t>(put);
  }
  if (sent != nullptr) *sent = offset;
  // The wait starts after the send, so a slow request doesn't use up the time for its answer.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd wanted{socketFd.Get(), POLLIN, 0};
    if (poll(&wanted, 1, MillisecondsLeft(deadline)) <= 0) break;
    const ssize_t got = recv(socketFd.Get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (IsComplete(answer)) break;
  }
  return answer;
}

// Returns the three digits after the version, so "HTTP/1.1 303 See Other" gives 303, or -1 for an
// empty or malformed answer.
int StatusOf(const std::string& answer) {
  static const std::regex statusLine(R"(^HTTP/1\.[01] (\d{3}))");
  std::smatch match;
  return std::regex_search(answer, match, statusLine) ? std::stoi(match.str(1)) : -1;
}

std::string HeaderOf(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  // Starting the marker at a line break keeps it from matching inside another header's name or
  // value. The name's case must match exactly, and the first such header is taken.
  const std::string marker = "\r\n" + name + ": ";
  std::size_t at = head.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

namespace {

// The chunks of a chunked body joined; `whole` once the last chunk came.
std::string JoinedChunks(std::string_view chunked, bool& whole) {
  // For "3\r\nabc\r\n0\r\n\r\n" the loop appends "abc", then meets the size 0 and the empty line
  // and sets whole. A body that breaks off earlier returns what had come, with whole still false.
  std::string body;
  whole = false;
  for (;;) {
    const std::size_t lineEnd = chunked.find("\r\n");
    if (lineEnd == std::string_view::npos) return body;
    std::size_t size = 0;
    // Sizes are hexadecimal, so "1a" is 26 bytes. Parsing stops at the first other character,
    // which passes over a chunk extension.
    const auto [end, error] = std::from_chars(chunked.data(), chunked.data() + lineEnd, size, 16);
    if (error != std::errc() || end == chunked.data()) return body;
    chunked.remove_prefix(lineEnd + 2);
    if (size == 0) {
      whole = chunked.starts_with("\r\n");
      return body;
    }
    body.append(chunked.substr(0, size));
    // The chunk's data and its closing line break must both be there before the next size can be
    // read.
    if (chunked.size() < size + 2) return body;
    chunked.remove_prefix(size + 2);
  }
}

}  // namespace

std::string BodyOfAnswer(const std::string& answer, bool* whole) {
  const std::size_t end = answer.find("\r\n\r\n");
  const std::string body = end == std::string::npos ? std::string() : answer.substr(end + 4);
  // An answer with neither header gives no length to check against, so it counts as whole.
  bool complete = true;
  std::string plain = body;
  if (HeaderOf(answer, "Transfer-Encoding") == "chunked") {
    plain = JoinedChunks(body, complete);
  } else if (const std::string length = HeaderOf(answer, "Content-Length"); !length.empty()) {
    complete = body.size() == std::stoull(length);
  }
  if (whole != nullptr) *whole = complete;
  return plain;
}

// Keeps the "name=value" before the first semicolon, the part a browser sends back, and drops the
// attributes. An empty header stays empty.
std::string CookieOf(const std::string& setCookie) {
  return setCookie.substr(0, setCookie.find(';'));
}

Browsing::Browsing(int port, std::string indexCookie)
    : port_(port), indexCookie_(std::move(indexCookie)) {}

// Asks the index for the target, follows its redirect to the document's host and returns that host
// with its cookie. When either step gives no session, it returns nothing and puts the answer
// received into indexAnswer, if given.
std::optional<std::pair<std::string, std::string>> Browsing::Enter(const std::string& target,
                                                                   std::string* indexAnswer) {
  const std::string answer = RawExchange(
      port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + indexCookie_ +
                 "\r\nConnection: close\r\n\r\n");
  const std::string location = HeaderOf(answer, "Location");
  if (StatusOf(answer) != 303 || !location.starts_with("http://")) {
    if (indexAnswer != nullptr) *indexAnswer = answer;
    return std::nullopt;
  }
  const std::size_t pathStart = location.find('/', 7);
  const std::string host = location.substr(7, pathStart - 7);
  {
    // The lock covers only the look into the map, not the exchanges, so parallel requests don't
    // wait for each other's network traffic.
    const std::lock_guard lock(mutex_);
    if (const auto known = cookiesByHost_.find(host); known != cookiesByHost_.end()) {
      return std::make_pair(host, known->second);
    }
  }
  const std::string exchanged =
      RawExchange(port_, "GET " + location.substr(pathStart) + " HTTP/1.1\r\nHost: " + host +
                             "\r\nConnection: close\r\n\r\n");
  const std::string cookie = CookieOf(HeaderOf(exchanged, "Set-Cookie"));
  // The origin may refuse the path at that moment (a file swapped for a
  // link outside): then there is no session to keep, and its answer stands.
  if (cookie.empty()) {
    if (indexAnswer != nullptr) *indexAnswer = exchanged;
    return std::nullopt;
  }
  const std::lock_guard lock(mutex_);
  cookiesByHost_.emplace(host, cookie);
  // Two threads may both have made the exchange for one host. emplace keeps the first cookie, and
  // reading it back from the map gives both threads the same one.
  return std::make_pair(host, cookiesByHost_[host]);
}

// Sends "/" straight to the index. Any other target goes through Enter first, at the cost of a
// request to the index each time, and is then asked for at the document's host.
std::string Browsing::Raw(const std::string& method, const std::string& target,
                          const std::string& extra, const std::string& body) {
  std::string host = "127.0.0.1";
  std::string cookie = indexCookie_;
  if (target != "/") {
    std::string indexAnswer;
    const auto origin = Enter(target, &indexAnswer);
    // Without a session at a document's host, the answer that Enter received is the result, so
    // tests see the index's own errors and pages.
    if (!origin) return indexAnswer;
    std::tie(host, cookie) = *origin;
  }
  // The text in extra goes between the headers as it is, so each line in it has to end with its
  // own line break.
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                        "\r\nCookie: " + cookie + "\r\n" + extra;
  // An empty body sends no Content-Length at all.
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return RawExchange(port_, request + "Connection: close\r\n\r\n" + body);
}
