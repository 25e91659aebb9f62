/*
 * Carries short messages between processes of one user over a Unix socket, as fields ended by zero
 * bytes. The client connects with ConnectToControl and calls ExchangeOverControl, which ends its
 * request by closing its writing side and then reads until the server closes. On the server,
 * Listen must succeed before Start has any effect; the thread then runs Serve, which passes each
 * connection to Answer, and a pipe wakes it when Stop is called.
 */
#include "tools/ambrel/serve/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/private_folder.h"
#include "tools/ambrel/serve/server_key.h"

namespace fs = std::filesystem;

namespace {

// A request or reply is a few paths: more is no message of ours.
constexpr std::size_t kLongestMessage = 64 * 1024;
// How long one connection may take to say its request: a client that
// stalls holds up the next one no longer.
constexpr int kExchangeSeconds = 2;

bool AddressOf(const fs::path& socketPath, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, a path of 107 bytes is
  // taken and one of 108 refused.
  if (socketPath.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
  return true;
}

// A recv or send that waits longer than this fails with EAGAIN, which ReadToEnd and WriteAll treat
// as a broken exchange.
void SetExchangeTimeouts(int socket) {
  const timeval wait{.tv_sec = kExchangeSeconds, .tv_usec = 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool WriteAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; without it SIGPIPE would by
    // default end the whole process. A send may take only part of the bytes, so the rest goes
    // round again.
    const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Everything up to the peer's end of writing; nothing when it is longer
// than any message or the wait ran out.
std::optional<std::string> ReadToEnd(int socket) {
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return message;
    message.append(buffer, static_cast<std::size_t>(got));
    // Checked after each piece: sixteen full reads of 4096 make 65536 and pass, one byte more is
    // refused. The string therefore never grows beyond the limit by more than one buffer.
    if (message.size() > kLongestMessage) return std::nullopt;
  }
}

platform::UniqueFd UnixSocket() {
  return platform::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// A connection to `address`, or an invalid descriptor with errno set.
platform::UniqueFd Connected(const sockaddr_un& address) {
  platform::UniqueFd connection = UnixSocket();
  if (!connection) return connection;
  int result;
  do {
    result = connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return platform::UniqueFd();
  return connection;
}

}  // namespace

fs::path ControlFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && fs::path(runtime).is_absolute()) {
    return fs::path(runtime) / "ambrel";
  }
  const fs::path state = DefaultStateFolder();
  // An empty path stays empty: adding "run" to it would name a folder relative to the working
  // directory. PrepareControlFolder turns the empty path into a message.
  return state.empty() ? state : state / "run";
}

std::optional<std::string> PrepareControlFolder(const fs::path& folder) {
  if (folder.empty()) {
    return "no folder for the control socket: neither XDG_RUNTIME_DIR nor HOME is an absolute "
           "path";
  }
  std::string problem;
  if (!platform::OpenPrivateFolder(folder, problem)) return problem;
  return std::nullopt;
}

fs::path ControlSocketPath(const fs::path& folder) { return folder / "control"; }

bool IsOwnUser(uid_t peer, uid_t self) { return peer == self; }

// The kernel supplies these credentials, not the peer's own message: for a client they are those
// of the process that called listen, for the server those of the one that called connect.
std::optional<uid_t> PeerUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

// The zero byte ends a field rather than separating two, so empty fields survive: {"a", ""}
// becomes three bytes and splits back into two fields. A field must hold no zero byte itself, or
// it would arrive as two.
std::string JoinFields(const std::vector<std::string>& fields) {
  std::string message;
  for (const std::string& field : fields) {
    message += field;
    message.push_back('\0');
  }
  return message;
}

std::vector<std::string> SplitFields(std::string_view message) {
  std::vector<std::string> fields;
  while (!message.empty()) {
    const std::size_t end = message.find('\0');
    // A last field without its zero byte was cut short: it is not taken.
    if (end == std::string_view::npos) break;
    fields.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return fields;
}

platform::UniqueFd ConnectToControl(const fs::path& socketPath, std::string& problem) {
  sockaddr_un address;
  if (!AddressOf(socketPath, address)) {
    problem = "the control socket's path is too long: " + socketPath.string();
    return platform::UniqueFd();
  }
  platform::UniqueFd connection = Connected(address);
  // `problem` is left as it was here, which lets the caller tell no server from one that was
  // refused.
  if (!connection) return connection;
  const std::optional<uid_t> peer = PeerUser(connection.Get());
  if (!peer || !IsOwnUser(*peer, geteuid())) {
    problem = "the control socket " + socketPath.string() + " is another user's: refused";
    return platform::UniqueFd();
  }
  SetExchangeTimeouts(connection.Get());
  return connection;
}

std::optional<std::vector<std::string>> ExchangeOverControl(
    int socket, const std::vector<std::string>& request) {
  // Closing the writing side marks the end of the request. Without it the server's ReadToEnd would
  // wait for more until its timeout and then close without a reply.
  if (!WriteAll(socket, JoinFields(request)) || shutdown(socket, SHUT_WR) != 0) {
    return std::nullopt;
  }
  const std::optional<std::string> reply = ReadToEnd(socket);
  if (!reply) return std::nullopt;
  // A server that closes in order without writing gives an empty list here, not a missing one.
  return SplitFields(*reply);
}

ControlListener::ControlListener(Handler handler) : handler_(std::move(handler)) {}

ControlListener::~ControlListener() { Stop(); }

std::optional<std::string> ControlListener::Listen(const fs::path& socketPath) {
  sockaddr_un address;
  if (!AddressOf(socketPath, address)) {
    return "the control socket's path is too long: " + socketPath.string();
  }
  struct stat existing {};
  // lstat does not follow links, so a symbolic link at this path counts as something other than a
  // socket and is left alone.
  if (lstat(socketPath.c_str(), &existing) == 0) {
    // A socket that answers is a server running; one that does not was left
    // by a server that was killed, and is replaced.
    if (S_ISSOCK(existing.st_mode) && Connected(address)) {
      return "a server of this user already answers on " + socketPath.string() +
             " ('ambrel serve --stop' stops it)";
    }
    if (!S_ISSOCK(existing.st_mode)) {
      return socketPath.string() + " is there and is not a socket: it is left alone";
    }
    // bind fails with EADDRINUSE while the name exists, even when no process listens behind it.
    unlink(socketPath.c_str());
  }
  platform::UniqueFd listener = UnixSocket();
  if (!listener) return std::string("cannot make a socket: ") + std::strerror(errno);
  // Only the owner may connect, whatever the folder's mode: the peer check
  // stands behind it.
  const mode_t before = umask(0177);
  // The mask 0177 leaves the socket at most mode 0600. It applies to the whole process, so the old
  // one is put back straight after the bind.
  const int bound =
      bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  umask(before);
  if (bound != 0) {
    return "cannot listen on " + socketPath.string() + ": " + std::strerror(bindError);
  }
  // The second lstat reads the inode of the socket just made, by which Stop later knows it from a
  // successor's.
  if (listen(listener.Get(), 16) != 0 || lstat(socketPath.c_str(), &existing) != 0) {
    const int error = errno;
    unlink(socketPath.c_str());
    return "cannot listen on " + socketPath.string() + ": " + std::strerror(error);
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    unlink(socketPath.c_str());
    return std::string("cannot make a pipe: ") + std::strerror(errno);
  }
  // The members are set only once every step has succeeded: after a first Listen that failed,
  // listener_ is still empty, and Start and Stop do nothing.
  wakeRead_.Reset(wake[0]);
  wakeWrite_.Reset(wake[1]);
  socketPath_ = socketPath;
  socketInode_ = existing.st_ino;
  listener_ = std::move(listener);
  return std::nullopt;
}

void ControlListener::Start() {
  if (listener_ && !thread_.joinable()) thread_ = std::thread([this] { Serve(); });
}

void ControlListener::Stop() {
  if (thread_.joinable()) {
    // Any byte will do, as Serve looks only at whether the pipe is ready. A request being answered
    // is finished first, so the join may wait for it.
    const char byte = 0;
    while (write(wakeWrite_.Get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (!listener_) return;
  // Closed only after the join, since Serve polls this descriptor until it returns. Being empty
  // afterwards, it makes a second Stop, such as the destructor's, return early.
  listener_.Reset();
  // A later server may have replaced it: only our own socket goes.
  struct stat current {};
  if (lstat(socketPath_.c_str(), &current) == 0 && current.st_ino == socketInode_) {
    unlink(socketPath_.c_str());
  }
}

void ControlListener::Serve() {
  for (;;) {
    pollfd waits[2] = {{listener_.Get(), POLLIN, 0}, {wakeRead_.Get(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so that a stop goes ahead of clients still queued.
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    platform::UniqueFd connection(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Answered on this thread, so the handler never runs for two connections at once; the next
    // client waits in the listen queue.
    if (connection) Answer(std::move(connection));
  }
}

void ControlListener::Answer(platform::UniqueFd connection) const {
  const std::optional<uid_t> peer = PeerUser(connection.Get());
  if (!peer || !IsOwnUser(*peer, geteuid())) return;  // closed unanswered
  SetExchangeTimeouts(connection.Get());
  const std::optional<std::string> request = ReadToEnd(connection.Get());
  if (!request) return;
  // The handler must cope with an empty list: a client that connects and closes at once, as Listen
  // does to test for a running server, sends no fields.
  std::vector<std::string> reply;
  // An exception leaving the thread's function would end the process, so one derived from
  // std::exception becomes a reply whose first field is "error".
  try {
    reply = handler_(SplitFields(*request));
  } catch (const std::exception& failure) {
    reply = {"error", failure.what()};
  }
  // A failed write is ignored, as the client has then gone or stalled. The connection closes on
  // return, which is what ends the client's ReadToEnd.
  WriteAll(connection.Get(), JoinFields(reply));
}
