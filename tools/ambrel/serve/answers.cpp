#include "tools/ambrel/serve/answers.h"

#include <exception>
#include <utility>

namespace {

std::size_t SizeOf(const CachedAnswer& answer) {
  return (answer.body ? answer.body->size() : 0) + answer.type.size();
}

}  // namespace

AnswerCache::AnswerCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

std::shared_ptr<const CachedAnswer> AnswerCache::Get(const std::string& key, const Maker& make) {
  std::promise<std::shared_ptr<const CachedAnswer>> promise;
  {
    std::unique_lock lock(mutex_);
    if (auto stored = StoredUnderLock(key)) return stored;
    if (const auto making = making_.find(key); making != making_.end()) {
      const auto future = making->second;
      lock.unlock();
      return future.get();
    }
    making_.emplace(key, promise.get_future().share());
  }
  std::shared_ptr<const CachedAnswer> answer;
  bool keep = false;
  try {
    answer = make(keep);
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      making_.erase(key);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    const std::lock_guard lock(mutex_);
    making_.erase(key);
    if (keep && answer) Store(key, answer);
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
  order_.splice(order_.begin(), order_, found->second.use);
  return found->second.answer;
}

void AnswerCache::Store(const std::string& key, std::shared_ptr<const CachedAnswer> answer) {
  const std::size_t size = SizeOf(*answer);
  if (size > maxBytes_ || stored_.count(key) != 0) return;
  while (bytes_ + size > maxBytes_ && !order_.empty()) {
    const auto oldest = stored_.find(order_.back());
    bytes_ -= SizeOf(*oldest->second.answer);
    stored_.erase(oldest);
    order_.pop_back();
  }
  order_.push_front(key);
  stored_.emplace(key, Stored{std::move(answer), order_.begin()});
  bytes_ += size;
}
