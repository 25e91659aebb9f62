// Who may use `ambrel serve`: the access token printed at start, and the
// browser sessions it opens, each with the packages whose password it gave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// `byteCount` random bytes from the system's source, as lower-case hex.
std::string RandomHex(std::size_t byteCount);

// Compares without an early exit, so the time taken tells nothing about where
// a guess first differs.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The values of cookie `name` in a Cookie header, in the order sent (a page
// of a sibling host may have added one of the same name).
std::vector<std::string> CookieValues(std::string_view cookieHeader, std::string_view name);

// The sessions in memory. A session exists only once its browser showed the
// token; its id (in a cookie) then stands for the token. Both the number of
// sessions and the packages each admits are bounded: the least recently used
// session goes first, and a session that admitted too many packages forgets
// its oldest.
class SessionStore {
 public:
  SessionStore(std::size_t maxSessions, std::size_t maxPackagesPerSession);

  // A session of one origin: "" for the index's, else the path of the one
  // document (package or plain file) whose origin it is of. `opener` is the
  // index session whose ticket led there, if any.
  std::string Create(std::string_view scope, std::string_view opener = {});
  // True when `id` names a live session of `scope`; marks it as used.
  bool Touch(std::string_view id, std::string_view scope);
  // The secret the session's password forms carry, so that a form posted
  // from any other page is refused; nothing when `id` names no session.
  std::optional<std::string> FormToken(std::string_view id) const;
  bool IsAdmitted(std::string_view id, std::string_view packagePath) const;
  void Admit(std::string_view id, std::string_view packagePath);
  // True when the index session `indexId`, or a document session opened
  // from it, admits the package: what that browser may search.
  bool AdmitsForSearch(std::string_view indexId, std::string_view packagePath) const;

 private:
  struct Session {
    std::uint64_t lastUse = 0;
    std::string scope;
    std::string opener;
    std::string formToken;
    std::map<std::string, std::uint64_t, std::less<>> admitted;  // path -> when
  };

  void EvictLeastRecentlyUsed();

  const std::size_t maxSessions_;
  const std::size_t maxPackages_;
  mutable std::mutex mutex_;
  std::uint64_t clock_ = 0;
  std::map<std::string, Session, std::less<>> sessions_;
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
  const std::size_t maxTickets_;
  std::mutex mutex_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};
