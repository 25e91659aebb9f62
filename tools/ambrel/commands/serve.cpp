// `ambrel serve [--root DIR] [--port N]`: the handler's request path behind a
// small HTTP server on 127.0.0.1, so that any browser can read packages.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "handler/request_url.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/descriptor_limit.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/serve/control.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/server.h"
#include "tools/ambrel/serve/server_key.h"

namespace fs = std::filesystem;

namespace {

// Turns command-line options into a running HTTP server and keeps it up until a signal, an idle
// limit or a control request ends it. RunServe fills ServeOptions, resolves the folders, blocks
// the stop signals, then claims the control socket, binds the port, starts the server and waits on
// the main thread. Control requests go through AnswerControl to the same ServeServer: "open" may
// add a folder to it, and "stop" becomes a SIGTERM, so that it ends in the same wait as Ctrl-C. A
// startup step that fails throws CommandError, while shutdown goes through StopWithin, which
// bounds how long it may take.
constexpr const char* kUsage =
    "usage: ambrel serve [--root DIR]... [--port N] [--memory-mb N] [--cache-mb N]\n"
    "                    [--large-decodes N] [--new-token] [--text] [--background]\n"
    "                    [--idle-minutes N] [--no-bar]\n"
    "       ambrel serve --stop\n"
    "\n"
    "Serves the packages under DIR to any browser over HTTP, on 127.0.0.1 only.\n"
    "Every path runs through the handler as 'ambrel get' runs a URL; '/' lists\n"
    "the packages. It prints the address to open once, with an access token; a\n"
    "session cookie then keeps the browser in. A package with a password shows a\n"
    "form, and the right password admits it for that browser session only.\n"
    "Nothing outside DIR is served, symbolic links included. Ctrl-C stops it.\n"
    "The address, the documents' addresses and the browser's session stay the\n"
    "same across restarts for the same DIR and port (bookmarks keep working):\n"
    "they derive from a secret kept in $XDG_STATE_HOME/ambrel/ (default\n"
    "~/.local/state/ambrel/).\n"
    "  --root DIR  a folder to serve (default .); given more than once, each is\n"
    "              served under a short name of its own, the first segment of\n"
    "              its addresses, and listed under it\n"
    "  --port N    the port, 0 to 65535 (default 8080, or 0 with --background;\n"
    "              0 picks a free one)\n"
    "  --memory-mb N  memory for decoded pages and streams in all, in MiB:\n"
    "              those being decoded, sent and kept in the cache, counted\n"
    "              once however many clients share them (default 512). A stream\n"
    "              that decodes to more than seven eighths of it gets 507, and\n"
    "              one that finds it taken by other answers for now gets 503;\n"
    "              an eighth stays for small pages. Streams that decode to more\n"
    "              than 1 MiB take one of --large-decodes turns to decode and\n"
    "              send, so pages never wait behind them and, the cache aside,\n"
    "              at most that many large bodies are in memory (each holds its\n"
    "              stored and its decoded bytes while it decodes). Counted too:\n"
    "              the tables of the packages kept open (what is read of\n"
    "              their allocation tables and directories, per open root);\n"
    "              idle roots are let go first when it is full, and a page\n"
    "              whose package's tables do not fit gets 503 (507 when they\n"
    "              alone pass seven eighths). Not counted: the server's own\n"
    "              tables and the decoders' tables.\n"
    "              For tests only, while the file that the environment\n"
    "              variable AMBREL_SERVE_HOLD_LARGE names exists, every large\n"
    "              decode waits once it has its turn\n"
    "  --cache-mb N  of that, memory for decoded pages of packages without a\n"
    "              password kept for later, in MiB (default 64, at most\n"
    "              --memory-mb; 0 keeps none)\n"
    "  --large-decodes N  large streams decoded and sent at once, 1 to 64\n"
    "              (default 4): fewer hold less memory, more finish sooner\n"
    "  --text        search every plain-text file too, also those beside an\n"
    "              HTML page of the same name (its source, as a rule)\n"
    "  --new-token   replace the secret: every earlier address, bookmark and\n"
    "              session of every folder and port stops working\n"
    "  --background  be this user's server for 'ambrel open': listen on the\n"
    "              control socket in $XDG_RUNTIME_DIR/ambrel/ (without it, in\n"
    "              the state folder's run/), serve every folder named there,\n"
    "              and print no token ('ambrel open' starts it this way)\n"
    "  --idle-minutes N  stop after N minutes without a request (default 30\n"
    "              with --background, else never). For tests only, the\n"
    "              environment variable AMBREL_IDLE_SECONDS sets it in seconds\n"
    "  --no-bar    show documents without the bar above them (the way back to\n"
    "              the index, a search of the package, a random page)\n"
    "  --stop      stop this user's background server\n";
constexpr int kDefaultPort = 8080;
// In MiB, so the largest value shifted left by 20 is 2^40 bytes, which fits a 64-bit size_t. The
// messages and the usage write the number out, so they change with it.
constexpr std::size_t kMostMegabytes = 1 << 20;
constexpr std::size_t kDefaultCacheMegabytes = 64;
// Serves twice: as the message for a missing value in the option table, and as the error for a
// value out of range.
constexpr const char* kMemoryMegabytesNeeded =
    "--memory-mb needs a number of megabytes from 1 to 1048576 (see 'ambrel serve --help')";
constexpr const char* kLargeDecodesNeeded =
    "--large-decodes needs a number from 1 to 64 (see 'ambrel serve --help')";
// The same bound is written out in kLargeDecodesNeeded and in the usage.
constexpr std::size_t kMostLargeDecodes = 64;
constexpr const char* kIdleMinutesNeeded =
    "--idle-minutes needs a number of minutes from 1 to 10080 (see 'ambrel serve --help')";
// How long Ctrl-C waits for the answers in progress.
constexpr std::chrono::milliseconds kLongestStop{2000};

constexpr std::chrono::minutes kDefaultIdle{30};
// One week, 10080 minutes, the figure kIdleMinutesNeeded names. IdleLimit multiplies it by 60 to
// bound the seconds from the environment: 604800, well inside an int.
constexpr int kMostIdleMinutes = 7 * 24 * 60;

// What the command line asked for, before defaults that depend on other options are settled. The
// optional fields keep "not given" apart from a value, because 0 is a valid port and a valid cache
// size.
struct ServeOptions {
  // As typed; RealRoots resolves them, checks them and drops repeats.
  std::vector<std::string> roots;
  // When unset, RunServe picks 0 with --background and kDefaultPort otherwise.
  std::optional<int> port;
  // Decoded pages and streams in memory: in all, and kept for every client.
  std::size_t memoryMegabytes = 512;
  // Stays unset when the default applies, so that NoteCacheBeyondBudget can tell a bound the user
  // asked for from the default one.
  std::optional<std::size_t> cacheMegabytes;
  std::size_t largeDecodes = ServeLimits{}.largeDecodes;
  bool newToken = false;
  bool textPages = false;  // plain-text files beside HTML pages searched too
  bool background = false;
  bool stop = false;
  bool noBar = false;
  std::optional<int> idleMinutes;
  // The pipe on which `ambrel open` waits until the server answers.
  std::optional<int> readyFd;
};

// Reads the whole of `text` as a number from 0 to `most`. "80" passes; "80x" stops before the x
// and fails, and so do an empty text and a leading space or plus sign. A number that parses but is
// above `most` has already been stored when false comes back: "70000" as a port leaves 70000 in
// `number`. Callers must therefore not use it after a failure.
template <typename Number>
bool ParseNumber(std::string_view text, Number& number, Number most) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The test against 0 matters for signed types: "-1" parses as an int and is refused here, while
  // for an unsigned type from_chars itself rejects the minus sign.
  return error == std::errc() && end == text.data() + text.size() && number >= 0 && number <= most;
}

// SIGINT and SIGTERM are blocked in every thread and taken by sigtimedwait on
// the main thread, so stopping the server needs no signal handler.
sigset_t StopSignals() {
  sigset_t signals;
  // The set has no defined content until it is emptied, so this comes before the signals are
  // added.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Needs `signals` blocked beforehand, as RunServe does; otherwise their default action would end
// the process instead of waking this call. A negative result means that the wait was interrupted
// without one of them, so it starts again.
void WaitForStop(const sigset_t& signals) {
  while (sigwaitinfo(&signals, nullptr) < 0) {
  }
}

// Waits for a stop signal, or until `idle` has gone by without a request.
void WaitForStopOrIdle(const sigset_t& signals, const ServeServer& server,
                       std::chrono::steady_clock::duration idle) {
  // Each turn works out the remaining time afresh, because requests move LastActivity while this
  // thread sleeps. With a limit of 30 minutes and a last request at minute 20, the first sleep
  // ends at minute 30, finds 20 minutes left and sleeps again.
  for (;;) {
    const auto left = server.LastActivity() + idle - std::chrono::steady_clock::now();
    // Testing this before the wait also keeps a negative time out of the timespec below.
    if (left <= std::chrono::steady_clock::duration::zero()) {
      std::fprintf(
          stderr, "ambrel serve: no request for %lld s, stopping\n",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
      return;
    }
    // Whole seconds and the rest go in separately, since tv_nsec must stay below one thousand
    // million: 90.5 s becomes 90 and 500000000.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{
        .tv_sec = static_cast<time_t>(seconds.count()),
        .tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    // A negative result is a timeout or an interruption; both go back to the top, where the time
    // left decides.
    if (sigtimedwait(&signals, nullptr, &wait) >= 0) return;
  }
}

// How long the server may go without a request: nothing for ever.
std::optional<std::chrono::steady_clock::duration> IdleLimit(const ServeOptions& options) {
  // The environment variable wins over --idle-minutes and over the background default. A value
  // that is empty, malformed, zero or longer than a week is passed over without a message, and the
  // options decide.
  if (const char* seconds = std::getenv("AMBREL_IDLE_SECONDS"); seconds && *seconds) {
    int value = 0;
    if (ParseNumber(std::string_view(seconds), value, kMostIdleMinutes * 60) && value > 0) {
      return std::chrono::seconds(value);
    }
  }
  if (options.idleMinutes) return std::chrono::minutes(*options.idleMinutes);
  if (options.background) return kDefaultIdle;
  return std::nullopt;
}

// Stops the server, waiting at most `bound` for the answers in progress (a
// large stream being decoded): after that the process ends without them, so
// that Ctrl-C always stops it at once.
void StopWithin(ServeServer& server, std::chrono::milliseconds bound) {
  // The promise tells when Stop has returned, because std::thread has no join with a time limit.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread stopper([&server, stopped] {
    server.Stop();
    stopped->set_value();
  });
  if (done.wait_for(bound) == std::future_status::ready) {
    // Stop has returned, so this join is short. It cannot be left out: destroying a thread that is
    // still joinable ends the program through std::terminate.
    stopper.join();
    return;
  }
  std::fprintf(stderr, "ambrel serve: stopped, answers in progress abandoned\n");
  std::fflush(stderr);
  // Leaves without running destructors, which would otherwise meet the unjoined thread and a
  // server that Stop is still using. _Exit need not flush the streams either, hence the explicit
  // flush above. The status is 0, because a stop cut short still counts as a stop.
  std::_Exit(0);
}

// The server cuts a cache bound larger than the memory budget to it: a note
// says so when the command line asked for that bound.
void NoteCacheBeyondBudget(const ServeOptions& options) {
  // With --cache-mb 600 and the default 512, the note says that at most 512 MiB are kept. With
  // --memory-mb 32 alone, the default cache bound is also too large, but nobody asked for it and
  // nothing is said.
  if (options.cacheMegabytes && *options.cacheMegabytes > options.memoryMegabytes) {
    std::fprintf(stderr,
                 "ambrel serve: --cache-mb %zu is more than --memory-mb %zu: the cache keeps at "
                 "most %zu MiB\n",
                 *options.cacheMegabytes, options.memoryMegabytes, options.memoryMegabytes);
  }
}

// ": " and the system's words for `error`, or nothing when there is none.
std::string SystemReason(int error) {
  // The colon belongs to the reason, so a message without a system error ends cleanly after its
  // own words.
  return error == 0 ? std::string() : std::string(": ") + std::strerror(error);
}

// What the user can do about a port that cannot be had.
std::string BindFailure(int port, int error) {
  if (error == EADDRINUSE) {
    return "port " + std::to_string(port) +
           " is in use by another program; --port 0 picks a free one";
  }
  // Port 0 is left out of the privilege hint, since it asks the system to choose and is not itself
  // a low port.
  if (error == EACCES && port != 0 && port < 1024) {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + SystemReason(error) +
           " (ports below 1024 need privileges; --port 0 picks a free one)";
  }
  return "cannot listen on 127.0.0.1:" + std::to_string(port) + SystemReason(error);
}

// A control reply is a list of words with its status first: "error" and a message, or "ok" and,
// for an open, a link. StopBackgroundServer tests that first word.
std::vector<std::string> Failed(std::string message) { return {"error", std::move(message)}; }

// The request path that `target` (a real path: a package, or a folder) is
// opened at, its folder served first when no served folder holds it yet.
std::vector<std::string> AnswerOpen(ServeServer& server, const std::string& path,
                                    const std::string& innerPath) {
  std::error_code error;
  // Resolving links and ".." first means that the type checks and the search among the served
  // folders work on the real path. A path that does not exist fails here.
  const fs::path target = fs::canonical(path, error);
  if (error) return Failed("cannot open '" + path + "': " + error.message());
  const bool folder = fs::is_directory(target, error);
  if (!folder && !(fs::is_regular_file(target, error) &&
                   IsPackageName(std::string_view(target.filename().native())))) {
    return Failed("'" + target.string() + "' is neither a package nor a folder");
  }
  // Nothing here means that no served folder holds the target yet.
  std::optional<std::string> name = server.Root().RequestNameOf(target);
  if (!name) {
    // A package is reached through its folder, so opening /docs/a/p serves the whole of /docs/a,
    // including the other packages in it.
    const fs::path served = folder ? target : target.parent_path();
    // The same test that RealRoots applies to --root, so a folder cannot get in by an open request
    // when the command line would refuse it.
    if (const auto problem = RootProblem(served)) {
      return Failed("cannot serve '" + served.string() + "': " + *problem);
    }
    if (!server.AddFolder(served)) {
      return Failed("cannot serve '" + served.string() + "': " + std::strerror(errno));
    }
    std::fprintf(stderr, "ambrel serve: now serving %s\n", served.c_str());
    // Asked again because the answer depends on the folder just added.
    name = server.Root().RequestNameOf(target);
    if (!name) return Failed("cannot serve '" + served.string() + "'");
  }
  // A folder opens at the list of packages, not at an address of its own.
  if (folder) return {"ok", server.OneTimeLink("/")};
  // Leading slashes go because one is added below: "//a/b.htm" becomes "a/b.htm". An empty path,
  // or one of slashes alone, leaves nothing, and the link ends at the package's name and a slash.
  const std::size_t innerStart = innerPath.find_first_not_of('/');
  const std::string inner =
      innerStart == std::string::npos ? std::string() : innerPath.substr(innerStart);
  return {"ok", server.OneTimeLink("/" + *name + "/" + inner)};
}

std::vector<std::string> AnswerControl(ServeServer& server,
                                       const std::vector<std::string>& request) {
  // The size is tested before any word is read, so an empty request falls through to the failure
  // at the end.
  if (request.size() == 3 && request[0] == "open") {
    return AnswerOpen(server, request[1], request[2]);
  }
  if (request.size() == 1 && request[0] == "stop") {
    // The main thread waits for this signal, as for Ctrl-C.
    kill(getpid(), SIGTERM);
    // The signal is blocked, so it does not end the process here, and this reply is still returned
    // while the main thread takes the signal.
    return {"ok"};
  }
  return Failed("not a request of this server's");
}

// Returns 1 when no server is running, and throws when one cannot be reached or does not accept
// the request.
int StopBackgroundServer() {
  const fs::path socketPath = ControlSocketPath(ControlFolder());
  std::string problem;
  const platform::UniqueFd connection = ConnectToControl(socketPath, problem);
  if (!connection) {
    // A failed connection with an empty `problem` means that there is no server; any text in it is
    // a real error.
    if (!problem.empty()) throw CommandError(problem);
    std::fprintf(stderr, "ambrel serve: no background server is running\n");
    return 1;
  }
  const auto reply = ExchangeOverControl(connection.Get(), {"stop"});
  // The order matters: the first word may be read only once a reply is known to exist and to hold
  // something.
  if (!reply || reply->empty() || (*reply)[0] != "ok") {
    throw CommandError("the background server did not take the stop");
  }
  // Says "stops", not "stopped": the reply comes before the server has finished its answers.
  std::printf("ambrel serve: the background server stops\n");
  return 0;
}

// The real paths of the folders to serve, each one that can be.
std::vector<fs::path> RealRoots(const ServeOptions& options) {
  std::vector<std::string> roots = options.roots;
  // A background server may start with no folder, since open requests add them. Any other server
  // gets the current folder, so the result is never empty for it, and RunServe relies on that.
  if (roots.empty() && !options.background) roots.push_back(".");
  std::vector<fs::path> realRoots;
  for (const std::string& root : roots) {
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    if (error) throw CommandError("cannot serve '" + root + "': " + error.message());
    if (const auto problem = RootProblem(realRoot)) {
      throw CommandError("cannot serve '" + realRoot.string() + "': " + *problem);
    }
    // Comparing real paths makes "." and its full path one folder. This also decides the
    // addresses: a folder given twice counts once, so it is still served without a name segment.
    if (std::find(realRoots.begin(), realRoots.end(), realRoot) == realRoots.end()) {
      realRoots.push_back(realRoot);
    }
  }
  return realRoots;
}

// `port` is the one Bind returned, which differs from the one asked for when that was 0.
void PrintStarted(const ServeServer& server, int port, bool background) {
  if (background) {
    // The token is never written to the log: 'ambrel open' hands browsers
    // one-time links instead.
    std::printf("ambrel serve: serving in the background on http://127.0.0.1:%d/\n", port);
  } else {
    for (const ServedRoot::Folder& folder : server.Root().Folders()) {
      // An empty name marks a folder served directly under "/", so its address has no name
      // segment.
      if (folder.name.empty()) {
        std::printf("ambrel serve: serving %s on http://127.0.0.1:%d/\n", folder.realPath.c_str(),
                    port);
      } else {
        std::printf("ambrel serve: serving %s on http://127.0.0.1:%d/%s/\n",
                    folder.realPath.c_str(), port, folder.name.c_str());
      }
    }
    std::printf("Open this address in a browser (it carries the access token):\n");
    std::printf("    http://127.0.0.1:%d/?token=%s\n", port, server.Token().c_str());
    std::printf("Press Ctrl-C to stop.\n");
  }
  // Output to a pipe or a file is buffered in blocks, and without this the address could stay
  // unseen for as long as the server runs.
  std::fflush(stdout);
}

// Tells `ambrel open`, waiting on the pipe, that the server answers.
void SayReady(std::optional<int> readyFd) {
  if (!readyFd) return;
  const char ready = '1';
  // Only an interrupted write is tried again. Any other error, such as a reader that has gone,
  // ends the loop and the server carries on.
  while (write(*readyFd, &ready, 1) < 0 && errno == EINTR) {
  }
  // The descriptor is closed even when the write failed; it has no further use.
  close(*readyFd);
}

}  // namespace

// Returns 0 after the usage was shown or the server stopped, and the result of
// StopBackgroundServer with --stop.
int RunServe(int argc, char** argv) {
  ServeOptions options;
  // The second field is the message for a missing value; nullptr marks an option that takes none.
  // The handlers write into `options` by reference.
  const CommandOption table[] = {
      {"--root", "--root needs a folder (see 'ambrel serve --help')",
       [&](const char* value) { options.roots.emplace_back(value); }},
      {"--port", "--port needs a number from 0 to 65535 (see 'ambrel serve --help')",
       [&](const char* value) {
         // Parsed into a local, so that `options.port` is set only from a valid number.
         int port = 0;
         if (!ParseNumber(value, port, 65535))
           throw CommandError("--port needs a number from 0 to 65535 (see 'ambrel serve --help')");
         options.port = port;
       }},
      {"--memory-mb", kMemoryMegabytesNeeded,
       [&](const char* value) {
         // ParseNumber lets 0 through, so it is refused separately here, as it is for
         // --large-decodes and --idle-minutes.
         if (!ParseNumber<std::size_t>(value, options.memoryMegabytes, kMostMegabytes) ||
             options.memoryMegabytes == 0) {
           throw CommandError(kMemoryMegabytesNeeded);
         }
       }},
      {"--cache-mb",
       "--cache-mb needs a number of megabytes (0 for no cache) (see 'ambrel serve --help')",
       [&](const char* value) {
         // Here 0 is a real choice, no cache, and is not refused.
         std::size_t megabytes = 0;
         if (!ParseNumber<std::size_t>(value, megabytes, kMostMegabytes))
           throw CommandError(
               "--cache-mb needs a number of megabytes (0 for no cache) (see 'ambrel serve "
               "--help')");
         options.cacheMegabytes = megabytes;
       }},
      {"--large-decodes", kLargeDecodesNeeded,
       [&](const char* value) {
         if (!ParseNumber<std::size_t>(value, options.largeDecodes, kMostLargeDecodes) ||
             options.largeDecodes == 0) {
           throw CommandError(kLargeDecodesNeeded);
         }
       }},
      {"--new-token", nullptr, [&](const char*) { options.newToken = true; }},
      {"--text", nullptr, [&](const char*) { options.textPages = true; }},
      {"--background", nullptr, [&](const char*) { options.background = true; }},
      {"--stop", nullptr, [&](const char*) { options.stop = true; }},
      {"--no-bar", nullptr, [&](const char*) { options.noBar = true; }},
      {"--idle-minutes", kIdleMinutesNeeded,
       [&](const char* value) {
         int minutes = 0;
         if (!ParseNumber(value, minutes, kMostIdleMinutes) || minutes == 0) {
           throw CommandError(kIdleMinutesNeeded);
         }
         options.idleMinutes = minutes;
       }},
      {"--ready-fd", "--ready-fd needs a descriptor",
       [&](const char* value) {
         int descriptor = 0;
         // Descriptors 0 to 2 are the standard streams, and SayReady closes the one it is given.
         if (!ParseNumber(value, descriptor, 1 << 20) || descriptor < 3) {
           throw CommandError("--ready-fd needs a descriptor above 2");
         }
         options.readyFd = descriptor;
       }},
  };
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "serve", .options = table}, argc, argv, kUsage);
  if (!operands) return 0;
  if (!operands->empty()) throw CommandError("unknown argument (see 'ambrel serve --help')");

  // Comes before the folders are resolved, so a stop does not depend on the current folder or on
  // any --root being usable.
  if (options.stop) return StopBackgroundServer();
  const std::vector<fs::path> realRoots = RealRoots(options);

  // Writing to a connection or pipe whose other end has closed would otherwise kill the process;
  // now the write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const sigset_t signals = StopSignals();
  // Must come before any thread is created, as threads inherit the mask of their creator. A stop
  // signal that arrives during startup stays pending and is taken as soon as the wait begins.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ServeLimits limits;
  // MiB to bytes: 512 becomes 536870912.
  limits.memoryBytes = options.memoryMegabytes << 20;
  limits.cacheBytes = options.cacheMegabytes.value_or(kDefaultCacheMegabytes) << 20;
  limits.largeDecodes = options.largeDecodes;
  if (options.textPages) limits.search.textPages = search::TextPages::kAll;
  limits.documentBar = !options.noBar;
  // A variable that is set but empty counts as not set.
  if (const char* hold = std::getenv("AMBREL_SERVE_HOLD_LARGE"); hold && *hold) {
    limits.holdLargeDecodesWhile = hold;
  }
  NoteCacheBeyondBudget(options);
  ServerSecret secret;
  try {
    secret = LoadServerSecret(DefaultStateFolder(), options.newToken);
  } catch (const ServerSecretError& error) {
    throw CommandError(std::string("cannot keep the server's secret: ") + error.what());
  }
  // One folder keeps the addresses it always had; several, or those
  // 'ambrel open' adds one by one, each go under a name of their own.
  const bool named = options.background || realRoots.size() > 1;
  // The single-folder form may take front() because RealRoots returns at least one folder when the
  // server is not in the background.
  const std::unique_ptr<ServeServer> server =
      named ? std::make_unique<ServeServer>(realRoots, secret, limits)
            : std::make_unique<ServeServer>(realRoots.front(), secret, limits);
  if (!server->Root().IsOpen()) {
    std::string folders;
    for (const fs::path& realRoot : realRoots)
      folders += (folders.empty() ? "'" : ", '") + realRoot.string() + "'";
    throw CommandError("cannot serve " + folders + SystemReason(server->LastError()));
  }

  // Listening first: a second server of the same user gives up before it
  // takes a port.
  ControlListener control([&server](const std::vector<std::string>& request) {
    // The callback refers to `server`, which is declared earlier and so outlives the listener.
    return AnswerControl(*server, request);
  });
  if (options.background) {
    const fs::path folder = ControlFolder();
    if (const auto problem = PrepareControlFolder(folder)) throw CommandError(*problem);
    if (const auto problem = control.Listen(ControlSocketPath(folder))) {
      throw CommandError(*problem);
    }
  }

  // A port on the command line holds in the background too: --background --port 9000 asks for
  // 9000, not for a free one.
  const int wanted = options.port.value_or(options.background ? 0 : kDefaultPort);
  const int port = server->Bind(wanted);
  // The message names `wanted`, because `port` is only a negative mark of failure here.
  if (port < 0) throw CommandError(BindFailure(wanted, server->LastError()));
  // The server's threads start with the stop signals blocked.
  if (!server->Start()) {
    throw CommandError("cannot serve on 127.0.0.1:" + std::to_string(port) +
                       SystemReason(server->LastError()));
  }
  control.Start();
  PrintStarted(*server, port, options.background);
  // Comes after both Start calls, so whoever waits on the pipe does not go ahead too early.
  SayReady(options.readyFd);

  if (const auto idle = IdleLimit(options)) {
    WaitForStopOrIdle(signals, *server, *idle);
  } else {
    WaitForStop(signals);
  }
  // The listener stops before the server that its callback uses.
  control.Stop();
  StopWithin(*server, kLongestStop);
  // Reached only when the server stopped in time; otherwise StopWithin has already ended the
  // process with its own message.
  std::fprintf(stderr, "ambrel serve: stopped\n");
  return 0;
}
