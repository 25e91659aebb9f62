// The decoded answers of `ambrel serve`, kept in memory up to a number of
// bytes and shared read-only between the requests that send them: a page or
// stream asked for again is neither read nor decoded again, and clients that
// ask for one at the same moment wait for a single decoding.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/ambrel/serve/packages.h"

struct CachedAnswer {
  int status = 200;
  std::string type;
  std::shared_ptr<const std::vector<std::uint8_t>> body;
  // The version of the file it came from, when the file did not change while
  // it was made: the answer's validators come from it.
  std::optional<FileVersion> version;
};

class AnswerCache {
 public:
  // Makes an answer; sets `keep` when it may be stored.
  using Maker = std::function<std::shared_ptr<const CachedAnswer>(bool& keep)>;

  explicit AnswerCache(std::size_t maxBytes);

  // The answer stored under `key`, or the one `make` gives. While it runs,
  // other requests for `key` wait for its answer (or its exception).
  std::shared_ptr<const CachedAnswer> Get(const std::string& key, const Maker& make);
  // The answer stored under `key`, if any, without waiting for one being made.
  std::shared_ptr<const CachedAnswer> Find(const std::string& key);

 private:
  using Order = std::list<std::string>;
  struct Stored {
    std::shared_ptr<const CachedAnswer> answer;
    Order::iterator use;
  };

  // Both with mutex_ held; a stored answer becomes the most recently used.
  std::shared_ptr<const CachedAnswer> StoredUnderLock(const std::string& key);
  void Store(const std::string& key, std::shared_ptr<const CachedAnswer> answer);

  const std::size_t maxBytes_;
  std::mutex mutex_;
  std::size_t bytes_ = 0;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Stored> stored_;
  std::unordered_map<std::string, std::shared_future<std::shared_ptr<const CachedAnswer>>> making_;
};
