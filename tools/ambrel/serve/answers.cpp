/*
 * Keeps finished answers under a byte limit and lets concurrent requests for one key share a
 * single making. Get looks in stored_, then in making_, and runs the maker only when neither has
 * the key. order_ lists the keys by use and stored_ points back into it, so both change together
 * with bytes_ under mutex_. Makers run, and evicted answers are released, outside that lock.
 */
#include "tools/ambrel/serve/answers.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <utility>

#include "tools/ambrel/serve/http.h"

namespace {

std::size_t SizeOf(const CachedAnswer& answer) {
  return static_cast<std::size_t>(answer.body.heldBytes) + answer.type.size();
}

// Whether the cache holds the answer's body alone: giving it up frees it.
bool HeldByCacheAlone(const std::shared_ptr<const CachedAnswer>& answer) {
  // A request may hold the body's owner without the answer itself, so both counts matter.
  return answer.use_count() == 1 &&
         (answer->body.owner == nullptr || answer->body.owner.use_count() == 1);
}

}  // namespace

AnswerCache::AnswerCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

std::shared_ptr<const CachedAnswer> AnswerCache::Get(const std::string& key, const Maker& make) {
  std::promise<std::shared_ptr<const CachedAnswer>> promise;
  {
    std::unique_lock lock(mutex_);
    if (auto stored = StoredUnderLock(key)) return stored;
    if (const auto making = making_.find(key); making != making_.end()) {
      // A copy of the shared future, which stays valid when the maker erases the entry from
      // making_.
      const auto future = making->second;
      lock.unlock();
      // Waiting for another request's decode, perhaps a long one, holds no
      // worker that a page could use.
      if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        LeaveWorkerSeat();
      }
      return future.get();
    }
    // Registered under the same lock as the lookups above, so a second request for the key finds
    // this one and waits.
    making_.emplace(key, promise.get_future().share());
  }
  std::shared_ptr<const CachedAnswer> answer;
  bool keep = false;
  try {
    answer = make(keep);
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      // Erased before the waiters get the exception: a later request makes the answer afresh
      // instead of meeting the old failure.
      making_.erase(key);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  std::vector<std::shared_ptr<const CachedAnswer>> evicted;
  {
    const std::lock_guard lock(mutex_);
    // Erasing and storing under one lock leaves no moment when a kept answer is in neither map and
    // would be made twice.
    making_.erase(key);
    if (keep && answer) evicted = Store(key, answer);
  }
  promise.set_value(answer);
  return answer;
}

std::shared_ptr<const CachedAnswer> AnswerCache::Find(const std::string& key) {
  const std::lock_guard lock(mutex_);
  return StoredUnderLock(key);
}

std::shared_ptr<const CachedAnswer> AnswerCache::StoredUnderLock(const std::string& key) {
  const auto found = stored_.find(key);
  if (found == stored_.end()) return nullptr;
  // Splicing moves the list node without invalidating iterators, so the stored `use` still points
  // at it.
  order_.splice(order_.begin(), order_, found->second.use);
  return found->second.answer;
}

void AnswerCache::Keep(const std::string& key, std::shared_ptr<const CachedAnswer> answer) {
  std::vector<std::shared_ptr<const CachedAnswer>> evicted;
  const std::lock_guard lock(mutex_);
  evicted = Store(key, std::move(answer));
  // The lock goes before `evicted`, which frees the bodies.
}

void AnswerCache::Reclaim(std::uint64_t wanted) {
  std::vector<std::shared_ptr<const CachedAnswer>> evicted;
  const std::lock_guard lock(mutex_);
  std::uint64_t freed = 0;
  // `after` is the answer after the one looked at: it stays where it is
  // whether that one goes or not.
  auto after = order_.end();
  // Goes from the least recently used end towards the front, stepping over answers still in use.
  while (after != order_.begin() && freed < wanted) {
    const auto candidate = std::prev(after);
    if (!HeldByCacheAlone(stored_.find(*candidate)->second.answer)) {
      after = candidate;
      continue;
    }
    evicted.push_back(EvictUnderLock(candidate));
    freed += SizeOf(*evicted.back());
  }
  // The lock goes before `evicted`, which frees the bodies.
}

std::vector<std::shared_ptr<const CachedAnswer>> AnswerCache::Store(
    const std::string& key, std::shared_ptr<const CachedAnswer> answer) {
  std::vector<std::shared_ptr<const CachedAnswer>> evicted;
  const std::size_t size = SizeOf(*answer);
  // Refused before anything is evicted, so an oversized answer cannot empty the cache.
  if (size > maxBytes_ || stored_.count(key) != 0) return evicted;
  // With a limit of 100, 90 bytes kept and 30 to add, answers go until at most 70 remain.
  while (bytes_ + size > maxBytes_ && !order_.empty()) {
    evicted.push_back(EvictUnderLock(std::prev(order_.end())));
  }
  order_.push_front(key);
  stored_.emplace(key, Stored{std::move(answer), order_.begin()});
  bytes_ += size;
  return evicted;
}

std::shared_ptr<const CachedAnswer> AnswerCache::EvictUnderLock(Order::iterator use) {
  const auto stored = stored_.find(*use);
  std::shared_ptr<const CachedAnswer> answer = std::move(stored->second.answer);
  bytes_ -= SizeOf(*answer);
  stored_.erase(stored);
  // Erased last, since `*use` is the key looked up above.
  order_.erase(use);
  return answer;
}
