// The decoded answers of `ambrel serve`, kept in memory up to a number of
// bytes and shared read-only between the requests that send them: a page or
// stream asked for again is neither read nor decoded again, and clients that
// ask for one at the same moment wait for a single decoding. What it keeps
// counts against the server's memory budget; when a request needs memory
// that the budget does not have, the cache gives back the answers that no
// request holds, least recently used first.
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

#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/packages.h"

struct CachedAnswer {
  int status = 200;
  std::string type;
  // A document's body stays in the stream it was decoded into, charged to
  // the memory budget until its last holder lets it go.
  SharedBody body;
  // The version of the file it came from, when the file did not change while
  // it was made: the answer's validators come from it.
  std::optional<FileVersion> version;
  // When a client should ask again (Retry-After, in seconds), for an answer
  // that only says the server is busy; 0 for none.
  int retryAfterSeconds = 0;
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
  // Stores an answer made outside Get (a body streamed while it was
  // decoded), unless one is stored under `key` already or it is larger than
  // the cache.
  void Keep(const std::string& key, std::shared_ptr<const CachedAnswer> answer);
  // The most that the answers kept may hold together.
  std::size_t MaxBytes() const { return maxBytes_; }
  // Gives up the least recently used answers that no request holds, until
  // their bodies come to `wanted` bytes or none is left.
  void Reclaim(std::uint64_t wanted);

 private:
  using Order = std::list<std::string>;
  struct Stored {
    std::shared_ptr<const CachedAnswer> answer;
    Order::iterator use;
  };

  // Both with mutex_ held; a stored answer becomes the most recently used.
  std::shared_ptr<const CachedAnswer> StoredUnderLock(const std::string& key);
  // Returns the answers it evicts, to be let go once mutex_ is free: freeing
  // a large body takes a while.
  std::vector<std::shared_ptr<const CachedAnswer>> Store(
      const std::string& key, std::shared_ptr<const CachedAnswer> answer);
  std::shared_ptr<const CachedAnswer> EvictUnderLock(Order::iterator use);

  const std::size_t maxBytes_;
  std::mutex mutex_;
  std::size_t bytes_ = 0;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Stored> stored_;
  std::unordered_map<std::string, std::shared_future<std::shared_ptr<const CachedAnswer>>> making_;
};
