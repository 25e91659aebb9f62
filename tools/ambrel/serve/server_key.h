// The secret of `ambrel serve` and what is derived from it. The secret is
// kept in the user's state folder, so that the same folder served on the same
// port has the same access token, the same host names and valid cookies after
// a restart; every value the server hands out (token, host labels, session
// cookies, form tokens) is a keyed hash (HMAC-SHA-256) of what it stands for,
// so none can be guessed and none needs a table to be checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

// Why the secret cannot be read or kept; the message names the file or
// folder and the cause.
class ServerSecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ServerSecret = std::array<std::uint8_t, 32>;

// $XDG_STATE_HOME/ambrel when that is an absolute path, else
// $HOME/.local/state/ambrel; empty when neither can be found.
std::filesystem::path DefaultStateFolder();

// The secret kept in `folder` (made 0700 with its missing parents; the file
// 0600): read when it is there, made when it is not or when `renew` asks for
// a new one. Refuses a folder or file that another user owns or others can
// write, and a secret that others can read.
ServerSecret LoadServerSecret(const std::filesystem::path& folder, bool renew);

// The keyed hashes of one server: one served folder on one port. Values of
// another folder or port, or made before the secret was renewed, do not
// verify.
class ServerKey {
 public:
  ServerKey(const ServerSecret& secret, std::string_view realRoot, int port);
  ~ServerKey();
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  // The first `hexDigits` (at most 64) lower-case hex digits of the keyed
  // hash of `purpose` and `parts`, each part framed by its length so that no
  // two lists of parts hash alike.
  std::string Hex(std::string_view purpose, std::initializer_list<std::string_view> parts,
                  std::size_t hexDigits) const;

 private:
  std::array<std::uint8_t, 32> key_{};
};

// `byteCount` random bytes from the system's source, as lower-case hex.
std::string RandomHex(std::size_t byteCount);

// Compares without an early exit, so the time taken tells nothing about where
// a guess first differs.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
