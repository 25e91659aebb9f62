#include "tools/ambrel/serve/guesses.h"

#include <algorithm>

using namespace std::chrono;

GuessLimiter::GuessLimiter(const Policy& policy) : policy_(policy) {}

std::optional<seconds> GuessLimiter::WaitOf(const Record& record, unsigned freeFailures,
                                            Clock::time_point now) const {
  if (record.failures < freeFailures) return std::nullopt;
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
  if (const auto found = records_.find(key); found != records_.end()) {
    const std::optional<seconds> own = WaitOf(found->second, policy_.freeFailures, now);
    if (own && (!wait || *own > *wait)) wait = own;
  }
  return wait;
}

void GuessLimiter::RecordFailure(std::string_view key) {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  Forget(now);
  auto found = records_.find(key);
  if (found == records_.end()) {
    if (records_.size() >= policy_.maxRecords) {
      records_.erase(std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
      }));
    }
    found = records_.emplace(std::string(key), Record{}).first;
  }
  for (Record* record : {&found->second, &process_}) {
    ++record->failures;
    record->lastFailure = now;
  }
}

void GuessLimiter::RecordSuccess(std::string_view key) {
  const std::lock_guard lock(mutex_);
  if (const auto found = records_.find(key); found != records_.end()) records_.erase(found);
}

void GuessLimiter::Forget(Clock::time_point now) {
  std::erase_if(records_,
                [&](const auto& entry) { return now - entry.second.lastFailure > policy_.memory; });
  if (now - process_.lastFailure > policy_.memory) process_ = Record{};
}
