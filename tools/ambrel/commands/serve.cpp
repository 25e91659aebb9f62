// `ambrel serve [--root DIR] [--port N]`: the handler's request path behind a
// small HTTP server on 127.0.0.1, so that any browser can read packages.
#include <signal.h>
#include <sys/resource.h>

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

#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/server.h"
#include "tools/ambrel/serve/server_key.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: ambrel serve [--root DIR] [--port N] [--memory-mb N] [--cache-mb N]\n"
    "                    [--new-token]\n"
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
    "  --root DIR  the folder to serve (default .)\n"
    "  --port N    the port, 0 to 65535 (default 8080; 0 picks a free one)\n"
    "  --memory-mb N  memory for decoded pages and streams in all, in MiB:\n"
    "              those being decoded, sent and kept (default 512). A stream\n"
    "              that decodes to more than seven eighths of it gets 507, and\n"
    "              one that finds it taken by other answers for now gets 503\n"
    "  --cache-mb N  of that, memory for decoded pages of packages without a\n"
    "              password kept for later, in MiB (default 64, at most\n"
    "              --memory-mb; 0 keeps none)\n"
    "  --new-token   replace the secret: every earlier address, bookmark and\n"
    "              session of every folder and port stops working\n";
constexpr int kDefaultPort = 8080;
constexpr std::size_t kMostMegabytes = 1 << 20;
constexpr std::size_t kDefaultCacheMegabytes = 64;
constexpr const char* kMemoryMegabytesNeeded =
    "--memory-mb needs a number of megabytes from 1 to 1048576 (see 'ambrel serve --help')";
// How long Ctrl-C waits for the answers in progress.
constexpr std::chrono::milliseconds kLongestStop{2000};

struct ServeOptions {
  std::string root = ".";
  int port = kDefaultPort;
  // Decoded pages and streams in memory: in all, and kept for every client.
  std::size_t memoryMegabytes = 512;
  std::optional<std::size_t> cacheMegabytes;
  bool newToken = false;
};

template <typename Number>
bool ParseNumber(std::string_view text, Number& number, Number most) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && number >= 0 && number <= most;
}

// SIGINT and SIGTERM are blocked in every thread and taken by sigtimedwait on
// the main thread, so stopping the server needs no signal handler.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

void WaitForStop(const sigset_t& signals) {
  while (sigwaitinfo(&signals, nullptr) < 0) {
  }
}

// Stops the server, waiting at most `bound` for the answers in progress (a
// large stream being decoded): after that the process ends without them, so
// that Ctrl-C always stops it at once.
void StopWithin(ServeServer& server, std::chrono::milliseconds bound) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread stopper([&server, stopped] {
    server.Stop();
    stopped->set_value();
  });
  if (done.wait_for(bound) == std::future_status::ready) {
    stopper.join();
    return;
  }
  std::fprintf(stderr, "ambrel serve: stopped, answers in progress abandoned\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// The server cuts a cache bound larger than the memory budget to it: a note
// says so when the command line asked for that bound.
void NoteCacheBeyondBudget(const ServeOptions& options) {
  if (options.cacheMegabytes && *options.cacheMegabytes > options.memoryMegabytes) {
    std::fprintf(stderr,
                 "ambrel serve: --cache-mb %zu is more than --memory-mb %zu: the cache keeps at "
                 "most %zu MiB\n",
                 *options.cacheMegabytes, options.memoryMegabytes, options.memoryMegabytes);
  }
}

// Each connection takes a descriptor, and so does each package kept open: the
// soft limit (often 1024) is raised as far as the hard one allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// ": " and the system's words for `error`, or nothing when there is none.
std::string SystemReason(int error) {
  return error == 0 ? std::string() : std::string(": ") + std::strerror(error);
}

// What the user can do about a port that cannot be had.
std::string BindFailure(int port, int error) {
  if (error == EADDRINUSE) {
    return "port " + std::to_string(port) +
           " is in use by another program; --port 0 picks a free one";
  }
  if (error == EACCES && port != 0 && port < 1024) {
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + SystemReason(error) +
           " (ports below 1024 need privileges; --port 0 picks a free one)";
  }
  return "cannot listen on 127.0.0.1:" + std::to_string(port) + SystemReason(error);
}

}  // namespace

int RunServe(int argc, char** argv) {
  ServeOptions options;
  const CommandOption table[] = {
      {"--root", "--root needs a folder (see 'ambrel serve --help')",
       [&](const char* value) { options.root = value; }},
      {"--port", "--port needs a number from 0 to 65535 (see 'ambrel serve --help')",
       [&](const char* value) {
         if (!ParseNumber(value, options.port, 65535))
           throw CommandError("--port needs a number from 0 to 65535 (see 'ambrel serve --help')");
       }},
      {"--memory-mb", kMemoryMegabytesNeeded,
       [&](const char* value) {
         if (!ParseNumber<std::size_t>(value, options.memoryMegabytes, kMostMegabytes) ||
             options.memoryMegabytes == 0) {
           throw CommandError(kMemoryMegabytesNeeded);
         }
       }},
      {"--cache-mb",
       "--cache-mb needs a number of megabytes (0 for no cache) (see 'ambrel serve --help')",
       [&](const char* value) {
         std::size_t megabytes = 0;
         if (!ParseNumber<std::size_t>(value, megabytes, kMostMegabytes))
           throw CommandError(
               "--cache-mb needs a number of megabytes (0 for no cache) (see 'ambrel serve "
               "--help')");
         options.cacheMegabytes = megabytes;
       }},
      {"--new-token", nullptr, [&](const char*) { options.newToken = true; }},
  };
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "serve", .options = table}, argc, argv, kUsage);
  if (!operands) return 0;
  if (!operands->empty()) throw CommandError("unknown argument (see 'ambrel serve --help')");

  std::error_code error;
  const fs::path realRoot = fs::canonical(options.root, error);
  if (error) {
    throw CommandError("cannot serve '" + options.root + "': " + error.message());
  }
  if (const auto problem = RootProblem(realRoot)) {
    throw CommandError("cannot serve '" + realRoot.string() + "': " + *problem);
  }

  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ServeLimits limits;
  limits.memoryBytes = options.memoryMegabytes << 20;
  limits.cacheBytes = options.cacheMegabytes.value_or(kDefaultCacheMegabytes) << 20;
  NoteCacheBeyondBudget(options);
  ServerSecret secret;
  try {
    secret = LoadServerSecret(DefaultStateFolder(), options.newToken);
  } catch (const ServerSecretError& error) {
    throw CommandError(std::string("cannot keep the server's secret: ") + error.what());
  }
  ServeServer server(realRoot, secret, limits);
  const int port = server.Bind(options.port);
  if (port < 0) throw CommandError(BindFailure(options.port, server.LastError()));
  // The server's threads start with the stop signals blocked.
  if (!server.Start()) {
    throw CommandError("cannot serve '" + realRoot.string() +
                       "' on 127.0.0.1:" + std::to_string(port) + SystemReason(server.LastError()));
  }
  std::printf("ambrel serve: serving %s on http://127.0.0.1:%d/\n", realRoot.c_str(), port);
  std::printf("Open this address in a browser (it carries the access token):\n");
  std::printf("    http://127.0.0.1:%d/?token=%s\n", port, server.Token().c_str());
  std::printf("Press Ctrl-C to stop.\n");
  std::fflush(stdout);

  WaitForStop(signals);
  StopWithin(server, kLongestStop);
  std::fprintf(stderr, "ambrel serve: stopped\n");
  return 0;
}
