#include "tools/ambrel/serve/memory_budget.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

// How often the waiting request asks the cache again: answers stored while
// it waits can be given back too.
constexpr std::chrono::milliseconds kReclaimEvery{50};
// How often a decode held for a test looks whether it may go on.
constexpr std::chrono::milliseconds kHoldPoll{10};

}  // namespace

MemoryLimits MemoryLimits::Within(std::uint64_t totalBytes) {
  MemoryLimits limits;
  limits.totalBytes = totalBytes;
  limits.reserveBytes = totalBytes / 8;
  limits.smallBytes = limits.reserveBytes / 16;
  return limits;
}

MemoryBudget::MemoryBudget(const MemoryLimits& limits) : limits_(limits) {}

MemoryRefusal MemoryBudget::Charge(std::uint64_t bytes, std::uint64_t heldAfter) {
  if (heldAfter > LargestBody()) return MemoryRefusal::kTooLarge;
  const std::uint64_t ceiling =
      heldAfter <= limits_.smallBytes ? limits_.totalBytes : LargestBody();
  const auto deadline = std::chrono::steady_clock::now() + limits_.longestWait;
  bool waiting = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (TakeIfRoom(bytes, ceiling)) break;
    if (reclaim_) {
      const std::uint64_t shortfall = charged_ + bytes - ceiling;
      lock.unlock();
      reclaim_(shortfall);
      lock.lock();
      if (TakeIfRoom(bytes, ceiling)) break;
    }
    if ((someoneWaits_ && !waiting) || std::chrono::steady_clock::now() >= deadline) {
      if (waiting) someoneWaits_ = false;
      return MemoryRefusal::kBusy;
    }
    someoneWaits_ = waiting = true;
    const auto until = std::min(deadline, std::chrono::steady_clock::now() + kReclaimEvery);
    if (released_.wait_until(lock, until, [&] { return TakeIfRoom(bytes, ceiling); })) break;
  }
  if (waiting) someoneWaits_ = false;
  return MemoryRefusal::kNone;
}

bool MemoryBudget::TakeIfRoom(std::uint64_t bytes, std::uint64_t ceiling) {
  if (charged_ > ceiling || bytes > ceiling - charged_) return false;
  charged_ += bytes;
  return true;
}

void MemoryBudget::Release(std::uint64_t bytes) noexcept {
  const std::lock_guard lock(mutex_);
  charged_ -= bytes;
  if (someoneWaits_) released_.notify_one();
}

std::uint64_t MemoryBudget::Charged() const {
  const std::lock_guard lock(mutex_);
  return charged_;
}

LargeDecodes::LargeDecodes(std::size_t atOnce, std::size_t maxWaiting)
    : atOnce_(std::max<std::size_t>(atOnce, 1)), maxWaiting_(maxWaiting) {}

LargeDecodes::Turn LargeDecodes::Enter() {
  Turn turn = EnterUnheld();
  if (turn) HoldForTests();
  return turn;
}

LargeDecodes::Turn LargeDecodes::EnterUnheld() {
  {
    std::unique_lock lock(mutex_);
    if (decoding_ >= atOnce_) {
      if (waiting_ >= maxWaiting_) return nullptr;
      ++waiting_;
      left_.wait(lock, [this] { return decoding_ < atOnce_; });
      --waiting_;
    }
    ++decoding_;
  }
  // The token's deleter gives the turn back; it owns nothing else.
  return Turn(this, [](LargeDecodes* decodes) { decodes->Leave(); });
}

void LargeDecodes::Leave() noexcept {
  const std::lock_guard lock(mutex_);
  --decoding_;
  left_.notify_one();
}

std::size_t LargeDecodes::Decoding() const {
  const std::lock_guard lock(mutex_);
  return decoding_;
}

void LargeDecodes::HoldForTests() const {
  if (holdFile_.empty()) return;
  std::error_code error;
  while (std::filesystem::exists(holdFile_, error)) std::this_thread::sleep_for(kHoldPoll);
}

bool RequestMemory::TryCharge(std::uint64_t bytes) {
  // A body refused once is no answer whatever follows, and asking again
  // for each piece the handler still writes could wait each time.
  if (refusal_ != MemoryRefusal::kNone) return false;
  if (!wentLarge_ && budget_->IsLarge(held_ + bytes)) {
    wentLarge_ = true;
    turn_ = budget_->EnterLarge();
    if (!turn_) {
      refusal_ = MemoryRefusal::kBusy;
      return false;
    }
  }
  // Only the request's own thread charges; releases may come from any.
  const MemoryRefusal refusal = budget_->Charge(bytes, held_ + bytes);
  if (refusal == MemoryRefusal::kNone) {
    held_ += bytes;
    return true;
  }
  refusal_ = refusal;
  return false;
}

void RequestMemory::Release(std::uint64_t bytes) noexcept {
  held_ -= bytes;
  budget_->Release(bytes);
}
