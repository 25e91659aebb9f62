#include "tools/ambrel/serve/session.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kSignatureDigits = 32;

bool IsLowerHex(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::int64_t SecondsOf(SessionSigner::Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// The four fields of a cookie value: expiry, id, opener, signature.
std::optional<std::array<std::string_view, 4>> FieldsOf(std::string_view value) {
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t dot = value.find('.');
    if ((dot == std::string_view::npos) != (i == fields.size() - 1)) return std::nullopt;
    fields[i] = value.substr(0, dot);
    value = dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
  }
  return fields;
}

}  // namespace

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

SessionSigner::SessionSigner(const ServerKey& key, std::chrono::seconds life)
    : key_(key), life_(life) {}

std::string SessionSigner::Signed(std::string_view scope, const Session& session) const {
  const std::string expiry = std::to_string(session.expiry);
  return expiry + "." + session.id + "." + session.opener + "." +
         key_.Hex("session", {scope, expiry, session.id, session.opener}, kSignatureDigits);
}

std::string SessionSigner::Issue(std::string_view scope, std::string_view opener,
                                 Clock::time_point now) const {
  return Signed(scope, Session{RandomHex(kIdBytes), std::string(opener), SecondsOf(now + life_)});
}

std::string SessionSigner::Renewed(const Session& session, std::string_view scope,
                                   Clock::time_point now) const {
  Session renewed = session;
  renewed.expiry = SecondsOf(now + life_);
  return Signed(scope, renewed);
}

std::optional<Session> SessionSigner::Verify(std::string_view value, std::string_view scope,
                                             Clock::time_point now) const {
  const auto fields = FieldsOf(value);
  if (!fields) return std::nullopt;
  const auto& [expiryText, id, opener, signature] = *fields;
  std::int64_t expiry = 0;
  const auto [end, error] =
      std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  if (error != std::errc() || end != expiryText.data() + expiryText.size() ||
      !IsLowerHex(id, kIdBytes * 2) || !(opener.empty() || IsLowerHex(opener, kIdBytes * 2)) ||
      !IsLowerHex(signature, kSignatureDigits)) {
    return std::nullopt;
  }
  const std::string expected =
      key_.Hex("session", {scope, std::string(expiryText), id, opener}, kSignatureDigits);
  if (!ConstantTimeEquals(signature, expected) || expiry <= SecondsOf(now)) return std::nullopt;
  return Session{std::string(id), std::string(opener), expiry};
}

bool SessionSigner::WantsRenewal(const Session& session, Clock::time_point now) const {
  return session.expiry - SecondsOf(now) < life_.count() / 2;
}

std::string SessionSigner::FormToken(std::string_view sessionId) const {
  return key_.Hex("form", {sessionId}, kSignatureDigits);
}

AdmissionStore::AdmissionStore(std::size_t maxSessions, std::size_t maxPackagesPerSession)
    : maxSessions_(std::max<std::size_t>(maxSessions, 1)),
      maxPackages_(std::max<std::size_t>(maxPackagesPerSession, 1)) {}

bool AdmissionStore::IsAdmitted(std::string_view sessionId, std::string_view packagePath) const {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(sessionId);
  return found != sessions_.end() && found->second.packages.contains(packagePath);
}

void AdmissionStore::Admit(const Session& session, std::string_view packagePath) {
  const std::lock_guard lock(mutex_);
  auto found = sessions_.find(session.id);
  if (found == sessions_.end()) {
    if (sessions_.size() >= maxSessions_) {
      sessions_.erase(std::min_element(
          sessions_.begin(), sessions_.end(),
          [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
    }
    found = sessions_.emplace(session.id, Admissions{0, session.opener, {}}).first;
  }
  Admissions& admissions = found->second;
  admissions.lastUse = ++clock_;
  auto& packages = admissions.packages;
  if (!packages.contains(packagePath) && packages.size() >= maxPackages_) {
    packages.erase(
        std::min_element(packages.begin(), packages.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  packages.insert_or_assign(std::string(packagePath), clock_);
}

bool AdmissionStore::AdmitsForSearch(std::string_view indexId, std::string_view packagePath) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return (entry.first == indexId || entry.second.opener == indexId) &&
           entry.second.packages.contains(packagePath);
  });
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
