// Who may use `ambrel serve`: browser sessions, each a signed cookie of one
// origin (the index's or one document's), the packages whose password a
// session gave, and the one-time tickets that carry a browser from the index
// to a document's origin.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ambrel/serve/bounded_lru.h"
#include "tools/ambrel/serve/query.h"
#include "tools/ambrel/serve/server_key.h"

// Calls `visit` with each value of cookie `name` in a Cookie header, in the
// order sent (a page of another port of this address, or of a parent name,
// may have added one of the same name). Every other cookie is passed over
// unread.
template <typename Visit>
void ForEachCookieValue(std::string_view cookieHeader, std::string_view name, const Visit& visit) {
  ForEachPair(cookieHeader, ';', [&](const TextPair& pair) {
    std::string_view key = pair.key;
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    if (pair.hasValue && key == name) visit(pair.value);
  });
}

// The values ForEachCookieValue visits, copied.
std::vector<std::string> CookieValues(std::string_view cookieHeader, std::string_view name);

// A session as its cookie states it: `id` names it (random), `opener` is the
// index session whose ticket led to this document's origin ("" for an index
// session), `expiry` the time it ends, in seconds since 1970.
struct Session {
  std::string id;
  std::string opener;
  std::int64_t expiry = 0;
};

// Sessions are not kept by the server: a cookie is the session's fields and
// their keyed hash for its origin, so that a restart or a flood of new
// sessions ends none, and a cookie of another origin, server or secret is no
// session here. The cookies verified lately are kept, byte for byte, with
// the session they stand for, so that a page's requests do not hash the same
// cookie again; a kept one is still compared in constant time and ends at
// its expiry.
class SessionSigner {
 public:
  using Clock = std::chrono::system_clock;

  SessionSigner(const ServerKey& key, std::chrono::seconds life);

  // A cookie value for a new session of `scope`: "" for the index, else the
  // path of the one document whose origin it is of.
  std::string Issue(std::string_view scope, std::string_view opener = {},
                    Clock::time_point now = Clock::now()) const;
  // The same session for another full life.
  std::string Renewed(const Session& session, std::string_view scope,
                      Clock::time_point now = Clock::now()) const;
  // The session `value` stands for at `scope`; nothing when it was not made
  // by this server for that origin or has ended.
  std::optional<Session> Verify(std::string_view value, std::string_view scope,
                                Clock::time_point now = Clock::now()) const;
  // True when less than half of the session's life is left: its next answer
  // renews the cookie, so a session in use does not end.
  bool WantsRenewal(const Session& session, Clock::time_point now = Clock::now()) const;
  // The secret the session's password forms carry, so that a form posted
  // from any other page is refused.
  std::string FormToken(std::string_view sessionId) const;
  std::chrono::seconds Life() const { return life_; }

 private:
  std::string Signed(std::string_view scope, const Session& session) const;
  // The session of `value` at `scope` by its keyed hash, expired or not.
  std::optional<Session> VerifiedSignature(std::string_view value, std::string_view scope) const;

  // A cookie verified: each cookie and scope has one slot, picked by a hash
  // of them, and a cookie whose slot another took is verified anew.
  struct KeptCookie {
    std::string value;
    std::string scope;
    Session session;
  };
  static constexpr std::size_t kKeptCookies = 256;
  static std::size_t SlotOf(std::string_view value, std::string_view scope);

  const ServerKey& key_;
  const std::chrono::seconds life_;
  mutable std::mutex keptMutex_;
  mutable std::array<KeptCookie, kKeptCookies> kept_;
};

// The packages each session gave the password of: in memory only, so none
// outlives the server. Bounded: the least recently admitting session goes
// first, and a session that admitted too many packages forgets its oldest.
// Only a right password adds to it.
class AdmissionStore {
 public:
  AdmissionStore(std::size_t maxSessions, std::size_t maxPackagesPerSession);

  bool IsAdmitted(std::string_view sessionId, std::string_view packagePath) const;
  void Admit(const Session& session, std::string_view packagePath);
  // True when the index session `indexId`, or a document session opened
  // from it, admits the package: what that browser may search.
  bool AdmitsForSearch(std::string_view indexId, std::string_view packagePath) const;

 private:
  struct Admitted {};
  struct Admissions {
    std::string opener;
    BoundedLru<std::string, Admitted> packages;
  };

  const std::size_t maxPackages_;
  mutable std::mutex mutex_;
  BoundedLru<std::string, Admissions> sessions_;
};

// One-time tickets that carry a browser from the index to a document's own
// origin: the index issues one for a document, and that origin takes it once,
// within a minute, in exchange for a session of its own.
class TicketStore {
 public:
  explicit TicketStore(std::size_t maxTickets = 1024);
  // `issuer` is the index session that asked for it.
  std::string Issue(std::string_view scope, std::string_view issuer = {});
  // True, once, when `ticket` was issued for `scope` and has not expired;
  // `issuer`, when given, receives who asked for it.
  bool Redeem(std::string_view ticket, std::string_view scope, std::string* issuer = nullptr);

 private:
  struct Ticket {
    std::string scope;
    std::string issuer;
    std::chrono::steady_clock::time_point issued;
  };
  std::mutex mutex_;
  // Issued last, used last: the oldest ticket goes first.
  BoundedLru<std::string, Ticket> tickets_;
};
