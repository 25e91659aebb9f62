/*
 * Keeps a 32-byte secret as hex text in a file of the state folder and turns it into keyed hashes.
 * LoadServerSecret opens the folder once and hands its descriptor to ReadSecret and WriteSecret,
 * which name their files relative to it. ServerKey then mixes the secret with the served root and
 * port into a key of its own, and Hex hashes a purpose and its parts under that key. Failures on
 * the way to a secret are thrown as ServerSecretError.
 */
#include "tools/ambrel/serve/server_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/private_folder.h"
#include "platform/unique.h"

namespace fs = std::filesystem;

namespace {

constexpr char kSecretFile[] = "serve-secret";

// sodium_init returns 1 when it has run already, so calling this before each use is harmless; only
// a negative result is a failure.
void StartSodium() {
  if (sodium_init() < 0) throw ServerSecretError("the system's random source cannot be used");
}

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string ErrnoText() { return std::strerror(errno); }

// Repeats `call` while a signal interrupts it, so `call` must be fit to run again. Any other
// failure is returned with errno still telling its cause.
template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// What makes a folder or file of the state folder unfit to keep a secret in:
// another owner, or others who may change it.
void RefuseForeign(const struct stat& info, const fs::path& path) {
  if (info.st_uid != geteuid()) {
    throw ServerSecretError(Quoted(path) + " belongs to another user (uid " +
                            std::to_string(info.st_uid) + ")");
  }
  // Mode 0775 & 0022 leaves 0020 and is refused; 0755 leaves 0 and passes, since this test is
  // about writing only.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ServerSecretError(Quoted(path) + " can be written by other users");
  }
}

// The state folder, checked through the descriptor that every later call
// goes through, so that it cannot be swapped between the check and the use.
platform::UniqueFd OpenStateFolder(const fs::path& folder) {
  std::string problem;
  platform::UniqueFd descriptor = platform::OpenPrivateFolder(folder, problem);
  if (!descriptor) throw ServerSecretError(Quoted(folder) + ": " + problem);
  return descriptor;
}

// Accepts exactly 64 hex digits once line ends are stripped. sodium_hex2bin is given no characters
// to skip, so a space or other stray character inside makes the whole text invalid.
std::optional<ServerSecret> SecretOfText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  ServerSecret secret{};
  std::size_t length = 0;
  if (text.size() != secret.size() * 2 ||
      sodium_hex2bin(secret.data(), secret.size(), text.data(), text.size(), nullptr, &length,
                     nullptr) != 0 ||
      length != secret.size()) {
    return std::nullopt;
  }
  return secret;
}

// The secret of the file, when there is one; refuses one that is not the
// user's alone.
std::optional<ServerSecret> ReadSecret(int folder, const fs::path& path) {
  platform::UniqueFd file{RetryOnInterrupt(
      [&] { return openat(folder, kSecretFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); })};
  if (!file) {
    // Only a missing file counts as "no secret yet". Every other failure throws, so that a secret
    // which cannot be opened is not taken for an absent one and made anew.
    if (errno == ENOENT) return std::nullopt;
    throw ServerSecretError("cannot read " + Quoted(path) + ": " + ErrnoText());
  }
  struct stat info;
  // Asks the open descriptor, not the name, so the checks below hold for the very file that is
  // read.
  if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ServerSecretError(Quoted(path) + " is not a regular file");
  }
  RefuseForeign(info, path);
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw ServerSecretError(Quoted(path) +
                            " can be read by other users: run 'ambrel serve --new-token' to "
                            "replace it");
  }
  // WriteSecret's text takes 65 bytes, 64 digits and a newline; the spare room lets surplus text
  // be seen and fail the size test.
  char text[128];
  const ssize_t got = RetryOnInterrupt([&] { return read(file.Get(), text, sizeof text); });
  const std::optional<ServerSecret> secret =
      got < 0 ? std::nullopt : SecretOfText(std::string_view(text, static_cast<std::size_t>(got)));
  // Wiped before the throw below, so the digits leave the stack on either path.
  sodium_memzero(text, sizeof text);
  if (!secret) {
    throw ServerSecretError(Quoted(path) +
                            " is damaged: run 'ambrel serve --new-token' to replace it");
  }
  return secret;
}

// Writes a new secret under a name of its own, then puts it in place: over
// the old one when `replace`, else only when no other server put one there
// first (whose secret is then the one to use).
ServerSecret WriteSecret(int folder, const fs::path& path, bool replace) {
  ServerSecret secret{};
  randombytes_buf(secret.data(), secret.size());
  char text[secret.size() * 2 + 1];
  sodium_bin2hex(text, sizeof text, secret.data(), secret.size());
  // A random suffix of 16 hex digits keeps servers starting together from writing to the same
  // temporary file.
  const std::string temporary = std::string(kSecretFile) + "." + RandomHex(8);
  // O_EXCL makes sure the file is new, and the mode is set as it is created, so there is no moment
  // when other users could open it.
  platform::UniqueFd file{RetryOnInterrupt([&] {
    return openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
  })};
  if (!file)
    throw ServerSecretError("cannot write in " + Quoted(path.parent_path()) + ": " + ErrnoText());
  std::string content = std::string(text) + "\n";
  sodium_memzero(text, sizeof text);
  // A short write counts as a failure. The fsync comes before the file gets its real name, so that
  // name does not come to stand for contents not yet flushed.
  const bool written = RetryOnInterrupt([&] {
                         return write(file.Get(), content.data(), content.size());
                       }) == static_cast<ssize_t>(content.size()) &&
                       fsync(file.Get()) == 0;
  sodium_memzero(content.data(), content.size());
  file.Reset();
  // renameat swaps the new file over the old in one step, while linkat fails with EEXIST when the
  // name is taken; that failure is how a server learns that another was first.
  const bool placed =
      written && (replace ? renameat(folder, temporary.c_str(), folder, kSecretFile) == 0
                          : linkat(folder, temporary.c_str(), folder, kSecretFile, 0) == 0);
  // The unlinkat below may change errno, and the cause is still needed for the EEXIST test and the
  // message.
  const int placeError = errno;
  // After linkat this drops the second name and the secret stays under the first; after renameat
  // the temporary name is already gone and the failure does not matter; after an error it clears
  // the leftover.
  unlinkat(folder, temporary.c_str(), 0);
  if (placed) return secret;
  if (written && !replace && placeError == EEXIST) {
    if (const auto theirs = ReadSecret(folder, path)) return *theirs;
  }
  errno = placeError;
  throw ServerSecretError("cannot write " + Quoted(path) + ": " + ErrnoText());
}

// The length goes in ahead of the bytes, so {"ab", "c"} and {"a", "bc"} feed different input to
// the hash although their joined text is the same.
void AppendFramed(crypto_auth_hmacsha256_state& state, std::string_view part) {
  const std::uint64_t size = part.size();
  std::uint8_t length[8];
  // Lowest byte first on every machine: a size of 258 gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
  crypto_auth_hmacsha256_update(&state, length, sizeof length);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                                part.size());
}

// The purpose is framed like a part and comes first, so equal parts under "session" and "form"
// give unrelated hashes.
std::array<std::uint8_t, 32> KeyedHash(const std::uint8_t* key, std::size_t keySize,
                                       std::string_view purpose,
                                       std::initializer_list<std::string_view> parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key, keySize);
  AppendFramed(state, purpose);
  for (std::string_view part : parts) AppendFramed(state, part);
  std::array<std::uint8_t, 32> hash{};
  crypto_auth_hmacsha256_final(&state, hash.data());
  sodium_memzero(&state, sizeof state);
  return hash;
}

}  // namespace

// A variable that is unset, empty or relative is passed over. The empty path returned at the end
// is what LoadServerSecret refuses with its advice to set one.
fs::path DefaultStateFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && fs::path(state).is_absolute()) {
    return fs::path(state) / "ambrel";
  }
  if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    return fs::path(home) / ".local" / "state" / "ambrel";
  }
  return {};
}

ServerSecret LoadServerSecret(const fs::path& folder, bool renew) {
  StartSodium();
  if (folder.empty() || !folder.is_absolute()) {
    throw ServerSecretError("no folder to keep the server's secret in: set HOME or XDG_STATE_HOME");
  }
  const platform::UniqueFd descriptor = OpenStateFolder(folder);
  const fs::path path = folder / kSecretFile;
  // With `renew` the old file is not even read, so a damaged or too widely readable one does not
  // stand in the way of its replacement.
  if (!renew) {
    if (const auto secret = ReadSecret(descriptor.Get(), path)) return *secret;
  }
  return WriteSecret(descriptor.Get(), path, renew);
}

// Hashing the root and port into the key here means that Hex needs neither, and the object holds
// the derived key rather than the secret itself.
ServerKey::ServerKey(const ServerSecret& secret, std::string_view realRoot, int port) {
  StartSodium();
  key_ = KeyedHash(secret.data(), secret.size(), "ambrel serve", {realRoot, std::to_string(port)});
}

ServerKey::~ServerKey() { sodium_memzero(key_.data(), key_.size()); }

std::string ServerKey::Hex(std::string_view purpose, std::initializer_list<std::string_view> parts,
                           std::size_t hexDigits) const {
  std::array<std::uint8_t, 32> hash = KeyedHash(key_.data(), key_.size(), purpose, parts);
  char text[hash.size() * 2 + 1];
  sodium_bin2hex(text, sizeof text, hash.data(), hash.size());
  sodium_memzero(hash.data(), hash.size());
  // Asking for 32 digits gives the first half of the hash; asking for more than 64 gives all 64.
  return std::string(text, std::min(hexDigits, hash.size() * 2));
}

std::string RandomHex(std::size_t byteCount) {
  StartSodium();
  std::string bytes(byteCount, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  // sodium_bin2hex also writes a terminating zero: 8 bytes need 17 characters, and pop_back leaves
  // the 16 digits.
  std::string hex(byteCount * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();
  return hex;
}

// Different lengths return at once, so the length is not hidden; only the contents of equally long
// values are compared in constant time.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}
