/*
 * Counts failures for each key and for the whole process, and turns them into a delay before the
 * next try. WaitBefore only reports that delay; the caller must hold the try back and then record
 * its outcome. One mutex guards both counts, and WaitOf and Forget run with it held.
 */
#include "tools/ambrel/serve/guesses.h"

#include <algorithm>

using namespace std::chrono;

GuessLimiter::GuessLimiter(const Policy& policy) : policy_(policy), records_(policy.maxRecords) {}

std::optional<seconds> GuessLimiter::WaitOf(const Record& record, unsigned freeFailures,
                                            Clock::time_point now) const {
  if (record.failures < freeFailures) return std::nullopt;
  // With five free failures, the fifth brings 1 s, the sixth 2 s, the eleventh 64 s cut to 60. The
  // bound of 16 keeps the shift within an int.
  const unsigned doublings = std::min(record.failures - freeFailures, 16u);
  const seconds wait = std::min(policy_.firstWait * (1 << doublings), policy_.longestWait);
  const Clock::duration left = record.lastFailure + wait - now;
  if (left <= Clock::duration::zero()) return std::nullopt;
  return ceil<seconds>(left);
}

std::optional<seconds> GuessLimiter::WaitBefore(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  std::optional<seconds> wait = WaitOf(process_, policy_.freeProcessFailures, now);
  if (const Record* record = records_.Peek(key)) {
    const std::optional<seconds> own = WaitOf(*record, policy_.freeFailures, now);
    if (own && (!wait || *own > *wait)) wait = own;
  }
  return wait;
}

void GuessLimiter::RecordFailure(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  // Comes before the lookup, since it could erase the record `own` points to.
  Forget(now);
  Record* own = records_.Find(key);
  if (own == nullptr) own = &records_.Put(std::string(key), Record{});
  for (Record* record : {own, &process_}) {
    ++record->failures;
    record->lastFailure = now;
  }
}

void GuessLimiter::RecordSuccess(std::string_view key) {
  const std::lock_guard lock(mutex_);
  records_.Erase(key);
}

void GuessLimiter::Forget(Clock::time_point now) {
  records_.EraseIf([&](const std::string&, const Record& record) {
    return now - record.lastFailure > policy_.memory;
  });
  // Any key's failure renews this time.
  if (now - process_.lastFailure > policy_.memory) process_ = Record{};
}
