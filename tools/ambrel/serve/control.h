// The control socket of a user's background server: a Unix socket in a
// folder of the user's alone, through which `ambrel open` finds the running
// server, has it serve a folder and gets a one-time login link, and through
// which `ambrel serve --stop` stops it. Both ends check that the other is
// the same user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/unique.h"

// $XDG_RUNTIME_DIR/ambrel when that is an absolute path, else the folder
// "run" in the state folder ($XDG_STATE_HOME/ambrel or
// ~/.local/state/ambrel); empty when none can be found.
std::filesystem::path ControlFolder();

// `folder` made or checked as the user's own (mode 0700, see
// platform::OpenPrivateFolder); the problem for the user when it cannot be.
std::optional<std::string> PrepareControlFolder(const std::filesystem::path& folder);

std::filesystem::path ControlSocketPath(const std::filesystem::path& folder);

// Whether a peer of user `peer` may speak to a process of user `self`: only
// the same user.
bool IsOwnUser(uid_t peer, uid_t self);
// The user at the other end of the connected Unix socket `socket`.
std::optional<uid_t> PeerUser(int socket);

// A message: its fields, each ended by a zero byte (a path may hold any
// other byte).
std::string JoinFields(const std::vector<std::string>& fields);
std::vector<std::string> SplitFields(std::string_view message);

// A connection to the server listening on `socketPath`, checked to be this
// user's; an invalid descriptor when none listens there (no socket, or one
// left by a server that was killed). `problem` says why a socket that is
// there was refused.
platform::UniqueFd ConnectToControl(const std::filesystem::path& socketPath, std::string& problem);
// Sends `request` and reads the whole reply; nothing when the exchange
// broke off.
std::optional<std::vector<std::string>> ExchangeOverControl(
    int socket, const std::vector<std::string>& request);

// The listening end: one connection at a time, from this user only, each a
// request of fields answered by `handler` and closed.
class ControlListener {
 public:
  using Handler = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

  explicit ControlListener(Handler handler);
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Listens on `socketPath`, replacing a socket that nobody answers on;
  // the problem for the user when it cannot (another server answers there).
  std::optional<std::string> Listen(const std::filesystem::path& socketPath);
  void Start();
  // Stops answering and removes the socket, when it is still the one made.
  void Stop();

 private:
  void Serve();
  void Answer(platform::UniqueFd connection) const;

  const Handler handler_;
  std::filesystem::path socketPath_;
  ino_t socketInode_ = 0;
  platform::UniqueFd listener_;
  platform::UniqueFd wakeRead_;
  platform::UniqueFd wakeWrite_;
  std::thread thread_;
};
