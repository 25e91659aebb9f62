#include "tools/ambrel/serve/session.h"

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

std::vector<std::string> CookieValues(std::string_view cookieHeader, std::string_view name) {
  std::vector<std::string> values;
  while (!cookieHeader.empty()) {
    const std::size_t semicolon = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, semicolon);
    cookieHeader = semicolon == std::string_view::npos ? std::string_view()
                                                       : cookieHeader.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    values.emplace_back(pair.substr(equals + 1));
  }
  return values;
}

SessionStore::SessionStore(std::size_t maxSessions, std::size_t maxPackagesPerSession)
    : maxSessions_(std::max<std::size_t>(maxSessions, 1)),
      maxPackages_(std::max<std::size_t>(maxPackagesPerSession, 1)) {}

std::string SessionStore::Create(std::string_view scope, std::string_view opener) {
  std::string id = RandomHex(16);
  std::string formToken = RandomHex(16);
  const std::lock_guard lock(mutex_);
  if (sessions_.size() >= maxSessions_) EvictLeastRecentlyUsed();
  Session& session = sessions_[id];
  session.lastUse = ++clock_;
  session.scope = std::string(scope);
  session.opener = std::string(opener);
  session.formToken = std::move(formToken);
  return id;
}

std::optional<std::string> SessionStore::FormToken(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.formToken;
}

bool SessionStore::Touch(std::string_view id, std::string_view scope) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end() || found->second.scope != scope) return false;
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

bool SessionStore::AdmitsForSearch(std::string_view indexId, std::string_view packagePath) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return (entry.first == indexId || entry.second.opener == indexId) &&
           entry.second.admitted.contains(packagePath);
  });
}

void SessionStore::EvictLeastRecentlyUsed() {
  sessions_.erase(std::min_element(
      sessions_.begin(), sessions_.end(),
      [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
}

namespace {
constexpr std::chrono::seconds kTicketLife{60};
}

TicketStore::TicketStore(std::size_t maxTickets)
    : maxTickets_(std::max<std::size_t>(maxTickets, 1)) {}

std::string TicketStore::Issue(std::string_view scope, std::string_view issuer) {
  std::string ticket = RandomHex(16);
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  std::erase_if(tickets_,
                [&](const auto& entry) { return now - entry.second.issued > kTicketLife; });
  if (tickets_.size() >= maxTickets_) {
    tickets_.erase(std::min_element(tickets_.begin(), tickets_.end(), [](auto& a, auto& b) {
      return a.second.issued < b.second.issued;
    }));
  }
  tickets_[ticket] = Ticket{std::string(scope), std::string(issuer), now};
  return ticket;
}

bool TicketStore::Redeem(std::string_view ticket, std::string_view scope, std::string* issuer) {
  const std::lock_guard lock(mutex_);
  const auto found = tickets_.find(ticket);
  if (found == tickets_.end()) return false;
  const bool valid = found->second.scope == scope &&
                     std::chrono::steady_clock::now() - found->second.issued <= kTicketLife;
  if (valid && issuer != nullptr) *issuer = found->second.issuer;
  // Taken even when it was shown at the wrong origin: a ticket is tried once.
  tickets_.erase(found);
  return valid;
}
