// The one bound on the decoded bytes that `ambrel serve` holds, whatever a
// package claims its streams decode to: the bodies being decoded (the
// handler's memory streams charge their pages before committing them), the
// bodies being sent (they stay in those streams) and the answers the cache
// keeps (the same streams again). Nothing in it is per request: however many
// requests run, the decoded bytes they hold together stay within it.
//
// Part of the budget is kept for small bodies, so pages still answer while
// large decodes hold the rest. When a charge does not fit, the cache first
// gives back the answers no request holds; then one request at a time may
// wait a little for memory that others give back, and every other is refused
// at once: no request ever waits for one that waits, so they cannot wait on
// each other in a ring.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "codec/memory_account.h"

struct MemoryLimits {
  std::uint64_t totalBytes = 0;
  // Only bodies of at most `smallBytes` may take the budget into its last
  // `reserveBytes`.
  std::uint64_t reserveBytes = 0;
  std::uint64_t smallBytes = 0;
  // The longest the one waiting request waits for memory.
  std::chrono::milliseconds longestWait{2000};

  // An eighth of `totalBytes` kept for small bodies, a small body being a
  // sixteenth of that: the reserve holds one for each of the server's
  // workers.
  static MemoryLimits Within(std::uint64_t totalBytes);
};

// Why memory was refused.
enum class MemoryRefusal : std::uint8_t {
  kNone,
  // The budget is full for now: other bodies hold it.
  kBusy,
  // The body alone is larger than the budget lets one body be.
  kTooLarge,
};

// The turns to decode large bodies: at most `atOnce` decode at a time, so
// that however many clients ask for large streams, they take a bounded share
// of the processors and of the memory, and pages never queue behind them.
// Past `atOnce` they wait in turn; past `maxWaiting` waiting, a turn is
// refused (the server is busy).
class LargeDecodes {
 public:
  // A turn, held until the returned token goes.
  using Turn = std::shared_ptr<void>;

  LargeDecodes(std::size_t atOnce, std::size_t maxWaiting);
  LargeDecodes(const LargeDecodes&) = delete;
  LargeDecodes& operator=(const LargeDecodes&) = delete;

  // Waits for a turn; nothing when too many wait already.
  Turn Enter();
  // The same without the tests' hold, for a body streamed as it decodes:
  // it holds after its first slice went out (HoldForTests).
  Turn EnterUnheld();
  // For tests only: while `file` exists, each large decode that has its turn
  // waits before it goes on, so that a test can hold every turn taken.
  void HoldWhileExists(std::filesystem::path file) { holdFile_ = std::move(file); }

  std::size_t Decoding() const;
  // For tests only: waits while the file of HoldWhileExists exists.
  void HoldForTests() const;

 private:
  void Leave() noexcept;

  const std::size_t atOnce_;
  const std::size_t maxWaiting_;
  std::filesystem::path holdFile_;
  mutable std::mutex mutex_;
  std::condition_variable left_;
  std::size_t decoding_ = 0;
  std::size_t waiting_ = 0;
};

class MemoryBudget {
 public:
  // Gives back memory that nothing needs (the cache's answers that no
  // request holds), at least `wanted` bytes when it can. Called with no lock
  // of the budget held.
  using Reclaimer = std::function<void(std::uint64_t wanted)>;

  explicit MemoryBudget(const MemoryLimits& limits);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Set once, before any request charges the budget.
  void SetReclaimer(Reclaimer reclaim) { reclaim_ = std::move(reclaim); }
  // A body that grows past `largeBytes` takes a turn of `turns` before it
  // grows further (see RequestMemory); `enter` is what it calls first, on
  // the request's thread, before it may wait. Set once, before any charge.
  using LargeEntry = std::function<LargeDecodes::Turn()>;
  void SetLargeDecodes(std::uint64_t largeBytes, LargeEntry enter) {
    largeBytes_ = largeBytes;
    enterLarge_ = std::move(enter);
  }
  bool IsLarge(std::uint64_t heldAfter) const { return enterLarge_ && heldAfter > largeBytes_; }
  LargeDecodes::Turn EnterLarge() const { return enterLarge_(); }

  // Takes `bytes` for a body that then holds `heldAfter` bytes in all.
  MemoryRefusal Charge(std::uint64_t bytes, std::uint64_t heldAfter);
  void Release(std::uint64_t bytes) noexcept;

  std::uint64_t Charged() const;
  const MemoryLimits& Limits() const { return limits_; }
  // The most that one body may ever hold: the budget without its reserve.
  std::uint64_t LargestBody() const { return limits_.totalBytes - limits_.reserveBytes; }

 private:
  // With mutex_ held.
  bool TakeIfRoom(std::uint64_t bytes, std::uint64_t ceiling);

  const MemoryLimits limits_;
  Reclaimer reclaim_;
  std::uint64_t largeBytes_ = 0;
  LargeEntry enterLarge_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t charged_ = 0;
  bool someoneWaits_ = false;
};

// The account of one request's memory streams: what they hold together
// decides whether the body is small, and the first refusal, after which
// every charge is refused, says why the body could not be made. Streams that outlive the request
// (the body being sent or cached) keep it, and release through it, to the end.
// A body that grows large first waits for a turn to decode (LargeDecodes),
// which it holds as long as the account lives, or until TakeTurn.
class RequestMemory final : public MemoryAccount {
 public:
  explicit RequestMemory(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}

  bool TryCharge(std::uint64_t bytes) override;
  void Release(std::uint64_t bytes) noexcept override;

  MemoryRefusal Refusal() const { return refusal_; }
  std::uint64_t Held() const { return held_; }
  // The turn to decode that the body took, if it took one, for its caller
  // to hold while it sends the body: a body kept by the cache would
  // otherwise hold it for good. Called on the request's thread.
  LargeDecodes::Turn TakeTurn() { return std::move(turn_); }
  // A turn the request took before its body grew (a body streamed as it is
  // decoded): its growth then takes no second one.
  void HoldTurn(LargeDecodes::Turn turn) {
    wentLarge_ = true;
    turn_ = std::move(turn);
  }

 private:
  const std::shared_ptr<MemoryBudget> budget_;
  // Only the request's own thread touches these.
  bool wentLarge_ = false;
  LargeDecodes::Turn turn_;
  std::atomic<std::uint64_t> held_ = 0;
  std::atomic<MemoryRefusal> refusal_ = MemoryRefusal::kNone;
};
