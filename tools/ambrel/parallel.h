// Sharing independent pieces of work out among the processors.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Runs `work(i)` for every `i` below `count`, on as many threads as there
// are processors but no more than one for each `perThread` pieces (fewer are
// not worth a thread), the caller's own among them; returns when all are
// done.
template <typename Work>
void ForEachInParallel(std::size_t count, std::size_t perThread, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto doSome = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t threads = std::clamp<std::size_t>(
      count / perThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(doSome);
  doSome();
}

// How many bytes the files that pack and extract work on in parallel may
// hold at once (read, stored and not yet written): 64 MiB, enough to keep
// every processor busy on small files while the memory stays bounded.
// AMBREL_TEST_BATCH_BYTES sets another budget, for tests alone: a few bytes
// make batches of one file and push every stream down the path of the large
// ones.
inline std::uint64_t BatchByteBudget() {
  constexpr std::uint64_t kDefault = std::uint64_t{64} << 20;
  const char* given = std::getenv("AMBREL_TEST_BATCH_BYTES");
  if (given == nullptr) return kDefault;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(given, &end, 10);
  return end != given && *end == '\0' && value != 0 ? value : kDefault;
}

// At most this many files wait in one batch, however small they are.
inline constexpr std::size_t kBatchFiles = 4096;

// Work done on helper threads, one for each processor at most, as it is
// handed in, while the caller goes on: the items waiting and in hand hold no
// more than a budget of bytes together, and are no more than `maxItems`, so
// that a caller that reads ahead holds no more than that either. Items are
// taken up in the order given.
template <typename Item>
class WorkPool {
 public:
  WorkPool(std::uint64_t budget, std::size_t maxItems, std::function<void(Item&)> work)
      : budget_(budget),
        maxItems_(std::max<std::size_t>(1, maxItems)),
        work_(std::move(work)),
        most_(std::max(1u, std::thread::hardware_concurrency())) {}
  ~WorkPool() { Finish(); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Hands on `item`, which holds `bytes`; waits first while the items in
  // hand hold the budget (an item alone may hold more) or are as many as
  // allowed.
  void Add(Item item, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock,
               [&] { return items_ == 0 || (held_ + bytes <= budget_ && items_ < maxItems_); });
    held_ += bytes;
    ++items_;
    waiting_.push_back(Entry{std::move(item), bytes});
    if (idle_ == 0 && helpers_.size() < most_) {
      helpers_.emplace_back([this] { Serve(); });
    } else {
      ready_.notify_one();
    }
  }

  // Returns once every item handed on is done.
  void Finish() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    helpers_.clear();
  }

 private:
  struct Entry {
    Item item;
    std::uint64_t bytes;
  };

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) return;
      std::optional<Entry> entry(std::move(waiting_.front()));
      waiting_.pop_front();
      lock.unlock();
      work_(entry->item);
      const std::uint64_t bytes = entry->bytes;
      // What the item holds goes before its bytes count as free.
      entry.reset();
      lock.lock();
      held_ -= bytes;
      --items_;
      room_.notify_one();
    }
  }

  const std::uint64_t budget_;
  const std::size_t maxItems_;
  const std::function<void(Item&)> work_;
  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Entry> waiting_;
  std::uint64_t held_ = 0;
  std::size_t items_ = 0;  // waiting and in hand
  std::size_t idle_ = 0;
  bool closing_ = false;
  // Last, so that they are joined before the rest goes.
  std::vector<std::jthread> helpers_;
};
