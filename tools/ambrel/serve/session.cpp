/*
 * Signs and checks session cookies, and keeps package admissions and one-time tickets in memory. A
 * cookie carries its expiry, id and opener in clear, followed by a keyed hash over these and the
 * scope, so Verify needs no table of sessions, only a cache of earlier results. Admissions are
 * filed under the session id, which Renewed leaves unchanged. The cache and both stores each have
 * their own mutex, held just while their entries are touched.
 */
#include "tools/ambrel/serve/session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>

#include "tools/ambrel/serve/query.h"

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
  // The first three fields must end in a dot and the last must hold none: "17.ab..cd" gives "17",
  // "ab", "" and "cd", while "17.ab.cd" fails at the third field and a fifth field fails at the
  // fourth.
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
  ForEachCookieValue(cookieHeader, name,
                     [&values](std::string_view value) { values.emplace_back(value); });
  return values;
}

SessionSigner::SessionSigner(const ServerKey& key, std::chrono::seconds life)
    : key_(key), life_(life) {}

// The scope is hashed but not written into the cookie, so a cookie shown at another scope fails
// its signature. VerifiedSignature must hash the same parts in the same order.
std::string SessionSigner::Signed(std::string_view scope, const Session& session) const {
  const std::string expiry = std::to_string(session.expiry);
  return expiry + "." + session.id + "." + session.opener + "." +
         key_.Hex("session", {scope, expiry, session.id, session.opener}, kSignatureDigits);
}

std::string SessionSigner::Issue(std::string_view scope, std::string_view opener,
                                 Clock::time_point now) const {
  return Signed(scope, Session{RandomHex(kIdBytes), std::string(opener), SecondsOf(now + life_)});
}

// Id and opener stay the same, so the form token and the admissions filed under the id outlast the
// renewal.
std::string SessionSigner::Renewed(const Session& session, std::string_view scope,
                                   Clock::time_point now) const {
  Session renewed = session;
  renewed.expiry = SecondsOf(now + life_);
  return Signed(scope, renewed);
}

// Two cookies that fall into one slot only push each other out: Verify compares the full value and
// scope before it uses an entry.
std::size_t SessionSigner::SlotOf(std::string_view value, std::string_view scope) {
  const std::hash<std::string_view> hash;
  return (hash(value) ^ (hash(scope) * 31)) % kKeptCookies;
}

std::optional<Session> SessionSigner::Verify(std::string_view value, std::string_view scope,
                                             Clock::time_point now) const {
  KeptCookie& kept = kept_[SlotOf(value, scope)];
  std::optional<Session> session;
  {
    const std::lock_guard lock(keptMutex_);
    // An unused slot has an empty value, which would otherwise equal an empty cookie at the scope
    // "".
    if (!kept.value.empty() && ConstantTimeEquals(kept.value, value) && kept.scope == scope) {
      session = kept.session;
    }
  }
  if (!session) {
    // The hash is computed without the lock, so other requests are not held up. Two threads may
    // verify the same cookie at once; both then store the same result.
    session = VerifiedSignature(value, scope);
    if (!session) return std::nullopt;
    const std::lock_guard lock(keptMutex_);
    kept.value = value;
    kept.scope = scope;
    kept.session = *session;
  }
  // Checked for kept sessions too, since one may have ended after it was stored. The end itself is
  // excluded: an expiry of 1000 is valid at 999 and not at 1000.
  if (session->expiry <= SecondsOf(now)) return std::nullopt;
  return session;
}

std::optional<Session> SessionSigner::VerifiedSignature(std::string_view value,
                                                        std::string_view scope) const {
  const auto fields = FieldsOf(value);
  if (!fields) return std::nullopt;
  const auto& [expiryText, id, opener, signature] = *fields;
  std::int64_t expiry = 0;
  const auto [end, error] =
      std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  // from_chars stops at the first character it cannot use, so the end is compared as well: "17x"
  // is refused, not read as 17.
  if (error != std::errc() || end != expiryText.data() + expiryText.size() ||
      !IsLowerHex(id, kIdBytes * 2) || !(opener.empty() || IsLowerHex(opener, kIdBytes * 2)) ||
      !IsLowerHex(signature, kSignatureDigits)) {
    return std::nullopt;
  }
  // Hashes the expiry as it was sent, not the parsed number: "017" parses to 17 but does not match
  // a signature made for "17".
  const std::string expected =
      key_.Hex("session", {scope, std::string(expiryText), id, opener}, kSignatureDigits);
  if (!ConstantTimeEquals(signature, expected)) return std::nullopt;
  return Session{std::string(id), std::string(opener), expiry};
}

bool SessionSigner::WantsRenewal(const Session& session, Clock::time_point now) const {
  // With a life of 3600 seconds, 1799 left asks for renewal and 1800 does not.
  return session.expiry - SecondsOf(now) < life_.count() / 2;
}

std::string SessionSigner::FormToken(std::string_view sessionId) const {
  return key_.Hex("form", {sessionId}, kSignatureDigits);
}

AdmissionStore::AdmissionStore(std::size_t maxSessions, std::size_t maxPackagesPerSession)
    : maxPackages_(maxPackagesPerSession), sessions_(maxSessions) {}

bool AdmissionStore::IsAdmitted(std::string_view sessionId, std::string_view packagePath) const {
  const std::lock_guard lock(mutex_);
  const Admissions* admissions = sessions_.Peek(sessionId);
  return admissions != nullptr && admissions->packages.Contains(packagePath);
}

// The opener is stored when a session first admits a package, because AdmitsForSearch has only
// this entry to link a document session to its index session.
void AdmissionStore::Admit(const Session& session, std::string_view packagePath) {
  const std::lock_guard lock(mutex_);
  Admissions* admissions = sessions_.Find(session.id);
  if (admissions == nullptr) {
    admissions = &sessions_.Put(
        session.id, Admissions{session.opener, BoundedLru<std::string, Admitted>(maxPackages_)});
  }
  admissions->packages.Put(std::string(packagePath), Admitted{});
}

// Looks through all the kept sessions under the lock. If document session B was opened from index
// session A and admitted a package, asking for A finds it through B's opener. `indexId` must not
// be empty, as an index session's own opener is empty and would match.
bool AdmissionStore::AdmitsForSearch(std::string_view indexId, std::string_view packagePath) const {
  const std::lock_guard lock(mutex_);
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& entry) {
    return (entry.first == indexId || entry.second.opener == indexId) &&
           entry.second.packages.Contains(packagePath);
  });
}

namespace {
constexpr std::chrono::seconds kTicketLife{60};
}

TicketStore::TicketStore(std::size_t maxTickets) : tickets_(maxTickets) {}

std::string TicketStore::Issue(std::string_view scope, std::string_view issuer) {
  std::string ticket = RandomHex(16);
  // The steady clock keeps a ticket's age right when the system time is changed.
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  // Expired tickets go first, so they do not take up room that live ones need.
  tickets_.EraseIf(
      [&](const std::string&, const Ticket& held) { return now - held.issued > kTicketLife; });
  tickets_.Put(ticket, Ticket{std::string(scope), std::string(issuer), now});
  return ticket;
}

bool TicketStore::Redeem(std::string_view ticket, std::string_view scope, std::string* issuer) {
  const std::lock_guard lock(mutex_);
  const Ticket* found = tickets_.Peek(ticket);
  if (found == nullptr) return false;
  const bool valid =
      found->scope == scope && std::chrono::steady_clock::now() - found->issued <= kTicketLife;
  // Copied before the Erase below, which ends the entry `found` points to.
  if (valid && issuer != nullptr) *issuer = found->issuer;
  // Taken even when it was shown at the wrong origin: a ticket is tried once.
  tickets_.Erase(ticket);
  return valid;
}
