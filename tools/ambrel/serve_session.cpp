#include "tools/ambrel/serve_session.h"

#include <algorithm>
#include <random>

std::string RandomHex(std::size_t byteCount) {
  // std::random_device reads the kernel's random source on Linux.
  std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(byteCount * 2);
  while (hex.size() < byteCount * 2) {
    unsigned word = source();
    for (int i = 0; i < 8 && hex.size() < byteCount * 2; ++i, word >>= 4) {
      hex.push_back(kDigits[word & 0xF]);
    }
  }
  return hex;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name) {
  while (!cookieHeader.empty()) {
    const std::size_t semicolon = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, semicolon);
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    return std::string(pair.substr(equals + 1));
  }
  return std::nullopt;
}

SessionStore::SessionStore(std::size_t maxSessions, std::size_t maxPackagesPerSession)
    : maxSessions_(std::max<std::size_t>(maxSessions, 1)),
      maxPackages_(std::max<std::size_t>(maxPackagesPerSession, 1)) {}

std::string SessionStore::Create() {
  std::string id = RandomHex(16);
  std::string formToken = RandomHex(16);
  const std::lock_guard lock(mutex_);
  if (sessions_.size() >= maxSessions_) EvictLeastRecentlyUsed();
  Session& session = sessions_[id];
  session.lastUse = ++clock_;
  session.formToken = std::move(formToken);
  return id;
}

std::optional<std::string> SessionStore::FormToken(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.formToken;
}

bool SessionStore::Touch(std::string_view id) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  found->second.lastUse = ++clock_;
  return true;
}

bool SessionStore::IsAdmitted(std::string_view id, std::string_view packagePath) const {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  return found != sessions_.end() && found->second.admitted.contains(packagePath);
}

void SessionStore::Admit(std::string_view id, std::string_view packagePath) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  auto& admitted = found->second.admitted;
  if (!admitted.contains(packagePath) && admitted.size() >= maxPackages_) {
    admitted.erase(
        std::min_element(admitted.begin(), admitted.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  admitted.insert_or_assign(std::string(packagePath), ++clock_);
}

void SessionStore::EvictLeastRecentlyUsed() {
  sessions_.erase(std::min_element(
      sessions_.begin(), sessions_.end(),
      [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
}
