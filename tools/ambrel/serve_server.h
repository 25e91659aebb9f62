// The HTTP routing of `ambrel serve`: the token and the session cookie, the
// index page, the password form, and every other path run through the
// handler's request path, confined to the served folder.
#pragma once

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "tools/ambrel/serve_session.h"
#include "tools/ambrel/serve_socket.h"

struct ServeLimits {
  std::size_t workerThreads = 8;
  time_t readTimeoutSeconds = 5;
  time_t writeTimeoutSeconds = 10;
  std::size_t keepAliveMaxCount = 100;
  time_t keepAliveTimeoutSeconds = 5;
  std::size_t maxPayloadBytes = 64 * 1024;
  std::size_t maxHeaderBytes = 16 * 1024;
  ConnectionLimits connection;
  std::size_t maxSessions = 64;
  std::size_t maxPackagesPerSession = 256;
};

class ServeServer {
 public:
  // `realRoot` is the served folder's real path; `token` the secret a browser
  // shows once to open a session.
  ServeServer(std::filesystem::path realRoot, std::string token, const ServeLimits& limits = {});
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for a free one); the port bound, or -1.
  int Bind(int port);
  // Serves until Stop; false when the server could not run.
  bool Listen();
  // Stops a server that is listening; one that has not started yet is waited
  // for, so that a stop never comes too early to take effect.
  void Stop();
  const std::string& Token() const { return token_; }

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  httplib::Server::HandlerResponse CheckHeaders(const httplib::Request& request,
                                                httplib::Response& response) const;
  void ServeThroughHandler(const httplib::Request& request, const std::string& sessionId,
                           const std::string& query, httplib::Response& response);

  const std::filesystem::path realRoot_;
  const std::string token_;
  const ServeLimits limits_;
  std::string sessionCookie_;
  SessionStore sessions_;
  std::atomic<bool> listenEnded_{false};
  BoundedHttpServer server_;
};
