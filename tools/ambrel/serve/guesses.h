// Slows the guessing of passwords. A few wrong passwords cost nothing; after
// that each further try must wait twice as long as the one before, up to a
// minute, both for one session's tries at one package and for all the tries
// the process sees, so that neither many sessions nor many packages buy an
// attacker more guesses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/ambrel/serve/bounded_lru.h"

class GuessLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    unsigned freeFailures = 5;
    unsigned freeProcessFailures = 10;
    std::chrono::seconds firstWait{1};
    std::chrono::seconds longestWait{60};
    // A record with no failure for this long is forgotten.
    std::chrono::seconds memory{15 * 60};
    std::size_t maxRecords = 4096;
  };

  GuessLimiter() : GuessLimiter(Policy{}) {}
  explicit GuessLimiter(const Policy& policy);

  // How long a try for `key` must still wait, in whole seconds rounded up;
  // nothing when it may go ahead.
  std::optional<std::chrono::seconds> WaitBefore(std::string_view key);
  void RecordFailure(std::string_view key);
  // The right password clears what `key` owed, not what the process owes.
  void RecordSuccess(std::string_view key);

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point lastFailure;
  };

  std::optional<std::chrono::seconds> WaitOf(const Record& record, unsigned freeFailures,
                                             Clock::time_point now) const;
  void Forget(Clock::time_point now);

  const Policy policy_;
  std::mutex mutex_;
  Record process_;
  // Used when a failure is recorded: the record failed least recently goes first.
  BoundedLru<std::string, Record> records_;
};
