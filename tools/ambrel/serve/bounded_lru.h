// The server's bounded tables (sessions' admissions, tickets, password
// guesses, open packages, search indexes): at most `bound` entries, and when
// a new key would pass the bound the least recently used entry goes. A
// client that makes many keys can then push out only the oldest ones, never
// grow the table. Not locked: each owner holds its own lock around it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <utility>

template <typename Key, typename Value>
class BoundedLru {
 public:
  using Entry = std::pair<const Key, Value>;
  using const_iterator = typename std::list<Entry>::const_iterator;

  // A bound of 0 is taken as 1: a table always keeps the entry just put.
  explicit BoundedLru(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}
  // The index points into the list: a copy would point into another's, a
  // move keeps both together.
  BoundedLru(const BoundedLru&) = delete;
  BoundedLru& operator=(const BoundedLru&) = delete;
  BoundedLru(BoundedLru&&) = default;
  BoundedLru& operator=(BoundedLru&&) = default;

  // The entry of `key`, now the most recently used; null when there is none.
  template <typename K>
  Value* Find(const K& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }

  // The entry of `key` as it stands, its use not counted.
  template <typename K>
  const Value* Peek(const K& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }

  template <typename K>
  bool Contains(const K& key) const {
    return index_.find(key) != index_.end();
  }

  // Puts `value` under `key` as the most recently used entry. A new key past
  // the bound pushes one out: the least recently used of those for which
  // `spare` is false, or the least recently used of all when it spares every
  // one, so the bound holds either way.
  template <typename Spare>
  Value& Put(const Key& key, Value value, const Spare& spare) {
    if (Value* existing = Find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    if (entries_.size() >= bound_) EvictOne(spare);
    entries_.emplace_front(key, std::move(value));
    index_.emplace(key, entries_.begin());
    return entries_.front().second;
  }
  Value& Put(const Key& key, Value value) {
    return Put(key, std::move(value), [](const Value&) { return false; });
  }

  template <typename K>
  bool Erase(const K& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }

  // Takes out every entry for which `drop(key, value)` is true.
  template <typename Drop>
  void EraseIf(const Drop& drop) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (drop(it->first, it->second)) {
        index_.erase(index_.find(it->first));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t bound() const { return bound_; }
  // Most recently used first.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  template <typename Spare>
  void EvictOne(const Spare& spare) {
    auto victim = std::prev(entries_.end());
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!spare(it->second)) {
        victim = std::prev(it.base());
        break;
      }
    }
    index_.erase(index_.find(victim->first));
    entries_.erase(victim);
  }

  std::size_t bound_;
  // Most recently used first; the index finds a key's place in it.
  std::list<Entry> entries_;
  std::map<Key, typename std::list<Entry>::iterator, std::less<>> index_;
};
