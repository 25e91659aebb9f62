// `ambrel open FILE [INNER/PATH]` and `ambrel open DIR`: a package shown in
// the user's browser the way a document opens, from a file manager or a
// terminal. The user's background server is found through its control
// socket, or started; it serves the file's folder and hands out a link that
// logs the browser in once, and the command exits at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handler/request_url.h"
#include "platform/private_folder.h"
#include "platform/unique.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/serve/control.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/server_key.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: ambrel open [--idle-minutes N] FILE [INNER/PATH]\n"
    "       ambrel open [--idle-minutes N] DIR\n"
    "\n"
    "Shows the package FILE (its start page, or INNER/PATH in it) in the default\n"
    "browser ($BROWSER when set, else xdg-open); for a folder DIR, the index of\n"
    "the packages served. It uses this user's background server, found through\n"
    "its control socket in $XDG_RUNTIME_DIR/ambrel/, and starts one when none\n"
    "runs (its log: serve.log in $XDG_STATE_HOME/ambrel/, default\n"
    "~/.local/state/ambrel/). The server serves the file's folder from then on,\n"
    "beside the others it serves, and stops after a time without requests. The\n"
    "browser gets a page of this user's alone that leads on to a link that logs\n"
    "it in once, within a minute.\n"
    "  --idle-minutes N  for a server started now: stop after N minutes without\n"
    "              a request (default 30)\n";
constexpr const char* kIdleMinutesNeeded =
    "--idle-minutes needs a number of minutes from 1 to 10080 (see 'ambrel open --help')";
constexpr int kMostIdleMinutes = 7 * 24 * 60;
// How long a server that is starting may take to answer.
constexpr int kStartMilliseconds = 10000;
// The descriptor on which the started server says it is ready.
constexpr int kReadyFd = 3;
// How long a login page stays in the control folder: its link is good for
// a minute, and a browser that starts slowly still finds the page.
constexpr auto kLoginPageLife = std::chrono::minutes(5);

struct OpenOptions {
  std::optional<int> idleMinutes;
};

// What a child that failed to run its program tells its parent: the errno.
[[noreturn]] void ExecFailed(int reportFd) {
  const int error = errno;
  ssize_t ignored = write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

std::vector<char*> ArgumentPointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The errno a child reported on `reportFd` before it gave up, or 0 when it
// ran its program (the pipe closed on exec).
int ChildExecError(int reportFd) {
  int error = 0;
  ssize_t got;
  do {
    got = read(reportFd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// The browser's command: the first of $BROWSER's ':'-separated commands, its
// words split at blanks, "%s" standing for the link (added at the end when
// no word holds it); xdg-open without it. No shell reads it.
std::vector<std::string> BrowserCommand(const std::string& link) {
  std::vector<std::string> words;
  const char* browser = std::getenv("BROWSER");
  const std::string_view chosen =
      browser != nullptr && *browser != '\0'
          ? std::string_view(browser).substr(0, std::string_view(browser).find(':'))
          : std::string_view("xdg-open");
  std::size_t start = 0;
  while ((start = chosen.find_first_not_of(" \t", start)) != std::string_view::npos) {
    const std::size_t end = chosen.find_first_of(" \t", start);
    words.emplace_back(chosen.substr(start, end - start));
    start = end;
  }
  if (words.empty()) words.emplace_back("xdg-open");
  bool placed = false;
  for (std::string& word : words) {
    if (const std::size_t at = word.find("%s"); at != std::string::npos) {
      word.replace(at, 2, link);
      placed = true;
    }
  }
  if (!placed) words.push_back(link);
  return words;
}

bool IsFilePathByte(unsigned char byte) { return IsUnreservedByte(byte) || byte == '/'; }

// Login pages that have outlived their link.
void RemoveOldLoginPages(const fs::path& folder) {
  std::error_code error;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("login-") || !name.ends_with(".html")) continue;
    std::error_code ignored;
    if (now - entry.last_write_time(ignored) > kLoginPageLife) fs::remove(entry.path(), ignored);
  }
}

// The address for the browser: a page in this user's control folder that
// leads on to `link`. A command line is open to every user of the machine
// (/proc/PID/cmdline), and the link logs in whoever uses it first; the page
// is readable by this user alone.
std::string LoginPageAddress(const std::string& link) {
  const fs::path folder = ControlFolder();
  RemoveOldLoginPages(folder);
  unsigned char random[12];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw CommandError(std::string("cannot draw a random name: ") + std::strerror(errno));
  }
  std::string name = "login-";
  for (const unsigned char byte : random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    name += kDigits[byte >> 4];
    name += kDigits[byte & 15];
  }
  const fs::path page = folder / (name + ".html");
  const platform::UniqueFd file(
      open(page.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string escaped = HtmlEscape(link);
  const std::string text =
      "<!doctype html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      escaped +
      "\"><title>ambrel</title></head><body>"
      "<p><a id=\"login\" href=\"" +
      escaped + "\">Open the document</a></p></body></html>\n";
  if (!file || write(file.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int error = errno;
    std::error_code ignored;
    fs::remove(page, ignored);
    throw CommandError("cannot write " + page.string() + ": " + std::strerror(error));
  }
  return "file://" + PercentEncode(page.string(), IsFilePathByte);
}

// Runs the browser on its own (its session, no terminal), without waiting
// for it: only whether it could be run is told.
void OpenInBrowser(const std::string& link) {
  std::vector<std::string> words = BrowserCommand(LoginPageAddress(link));
  std::vector<char*> argv = ArgumentPointers(words);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw CommandError("cannot make a pipe");
  const platform::UniqueFd reportRead(report[0]);
  platform::UniqueFd reportWrite(report[1]);
  const platform::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t pid = fork();
  if (pid < 0) throw CommandError(std::string("cannot start the browser: ") + std::strerror(errno));
  if (pid == 0) {
    setsid();
    if (null) {
      dup2(null.Get(), STDIN_FILENO);
      dup2(null.Get(), STDOUT_FILENO);
      dup2(null.Get(), STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    ExecFailed(reportWrite.Get());
  }
  reportWrite.Reset();
  if (const int error = ChildExecError(reportRead.Get()); error != 0) {
    waitpid(pid, nullptr, 0);
    throw CommandError("cannot run the browser '" + words.front() + "': " + std::strerror(error) +
                       (std::getenv("BROWSER") ? " (from $BROWSER)" : ""));
  }
}

// Starts this user's background server, detached (its own session, its
// output to `log`, its folder /), and waits until it says it answers.
void StartBackgroundServer(const fs::path& log, const OpenOptions& options) {
  std::vector<std::string> words = {"ambrel", "serve", "--background", "--ready-fd",
                                    std::to_string(kReadyFd)};
  if (options.idleMinutes) {
    words.insert(words.end(), {"--idle-minutes", std::to_string(*options.idleMinutes)});
  }
  std::vector<char*> argv = ArgumentPointers(words);
  const platform::UniqueFd output(
      open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!output) {
    throw CommandError("cannot write the server's log " + log.string() + ": " +
                       std::strerror(errno));
  }
  const platform::UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw CommandError("cannot make a pipe");
  const platform::UniqueFd readyRead(ready[0]);
  platform::UniqueFd readyWrite(ready[1]);
  const pid_t pid = fork();
  if (pid < 0) throw CommandError(std::string("cannot start a server: ") + std::strerror(errno));
  if (pid == 0) {
    setsid();
    if (null) dup2(null.Get(), STDIN_FILENO);
    dup2(output.Get(), STDOUT_FILENO);
    dup2(output.Get(), STDERR_FILENO);
    // dup2 onto itself keeps close-on-exec: the flag is cleared by hand then.
    if (readyWrite.Get() == kReadyFd) {
      fcntl(kReadyFd, F_SETFD, 0);
    } else {
      dup2(readyWrite.Get(), kReadyFd);
    }
    if (chdir("/") != 0) _exit(127);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  readyWrite.Reset();
  pollfd wait{readyRead.Get(), POLLIN, 0};
  int polled;
  do {
    polled = poll(&wait, 1, kStartMilliseconds);
  } while (polled < 0 && errno == EINTR);
  char byte = 0;
  if (polled <= 0 || read(readyRead.Get(), &byte, 1) != 1) {
    throw CommandError("the background server did not start: see " + log.string());
  }
}

// A held lock on the control folder, so that two opens at once start one
// server.
platform::UniqueFd LockStarting(const fs::path& folder) {
  platform::UniqueFd lock(
      open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock)
    throw CommandError("cannot lock " + (folder / "lock").string() + ": " + std::strerror(errno));
  while (flock(lock.Get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  return lock;
}

platform::UniqueFd Connect(const fs::path& socketPath) {
  std::string problem;
  platform::UniqueFd connection = ConnectToControl(socketPath, problem);
  if (!connection && !problem.empty()) throw CommandError(problem);
  return connection;
}

// A connection to this user's server, which is started when none answers.
platform::UniqueFd ServerConnection(const OpenOptions& options) {
  const fs::path folder = ControlFolder();
  if (const auto problem = PrepareControlFolder(folder)) throw CommandError(*problem);
  const fs::path socketPath = ControlSocketPath(folder);
  if (platform::UniqueFd connection = Connect(socketPath)) return connection;
  const platform::UniqueFd lock = LockStarting(folder);
  // Another open may have started one while this one waited for the lock.
  if (platform::UniqueFd connection = Connect(socketPath)) return connection;
  const fs::path state = DefaultStateFolder();
  std::string problem;
  if (state.empty() || !platform::OpenPrivateFolder(state, problem)) {
    throw CommandError("cannot keep the server's log: " +
                       (problem.empty() ? std::string("no state folder") : problem));
  }
  StartBackgroundServer(state / "serve.log", options);
  platform::UniqueFd connection = Connect(socketPath);
  if (!connection) {
    throw CommandError("the background server does not answer on " + socketPath.string() +
                       ": see " + (state / "serve.log").string());
  }
  return connection;
}

// The real path of what `operand` names: a package or a folder.
fs::path OpenedTarget(const std::string& operand) {
  std::error_code error;
  const fs::path target = fs::canonical(operand, error);
  if (error) throw CommandError("cannot open '" + operand + "': " + error.message());
  if (fs::is_directory(target, error)) return target;
  if (!fs::is_regular_file(target, error) ||
      !IsPackageName(std::string_view(target.filename().native()))) {
    throw CommandError("'" + operand + "' is neither a package (by its extension) nor a folder");
  }
  return target;
}

}  // namespace

int RunOpen(int argc, char** argv) {
  OpenOptions options;
  const CommandOption table[] = {
      {"--idle-minutes", kIdleMinutesNeeded,
       [&](const char* value) {
         int minutes = 0;
         const std::string_view text(value);
         const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
         if (error != std::errc() || end != text.data() + text.size() || minutes < 1 ||
             minutes > kMostIdleMinutes) {
           throw CommandError(kIdleMinutesNeeded);
         }
         options.idleMinutes = minutes;
       }},
  };
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "open", .options = table}, argc, argv, kUsage);
  if (!operands) return 0;
  if (operands->empty() || operands->size() > 2) {
    throw CommandError(
        "needs a package (and an inner path) or a folder (see 'ambrel open --help')");
  }
  const fs::path target = OpenedTarget((*operands)[0]);
  const std::string innerPath = operands->size() == 2 ? (*operands)[1] : "";
  if (!innerPath.empty() && fs::is_directory(target)) {
    throw CommandError("a folder has no inner path (see 'ambrel open --help')");
  }

  // A server that was stopping (its idle time just ran out) answers nothing:
  // the second try starts a new one.
  std::optional<std::vector<std::string>> reply;
  for (int attempt = 0; attempt < 2 && !(reply && reply->size() == 2); ++attempt) {
    const platform::UniqueFd connection = ServerConnection(options);
    reply = ExchangeOverControl(connection.Get(), {"open", target.string(), innerPath});
  }
  if (!reply || reply->size() != 2) throw CommandError("the background server gave no answer");
  if ((*reply)[0] != "ok") throw CommandError((*reply)[1]);
  OpenInBrowser((*reply)[1]);
  return 0;
}
