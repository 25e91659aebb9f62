/*
 * Hands a response body from the thread that makes it to the one that sends it, through a queue of
 * bounded size. Put waits while the queue is full; Take never waits for data but arms a single
 * wake-up when it finds nothing. LivePipes keeps weak references to the pipes, so that all still
 * in use can be cut together.
 */
#include "tools/ambrel/serve/streamed_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "tools/ambrel/serve/http.h"

bool MayStreamBodyTo(const HttpRequest& request) {
  return request.Header("Range") == nullptr && request.version != "HTTP/1.0";
}

bool BodyPipe::Put(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(mutex_);
  // The bound is tested before the piece is added, so one piece may pass it: with a bound of 100
  // and 99 held, a piece of 50 makes 149.
  taken_.wait(lock, [&] { return abandoned_ || heldBytes_ < boundBytes_; });
  if (abandoned_) return false;
  pieces_.emplace_back(bytes.begin(), bytes.end());
  heldBytes_ += bytes.size();
  WakeSender();
  return true;
}

void BodyPipe::Finish(bool whole) {
  const std::lock_guard lock(mutex_);
  finished_ = true;
  whole_ = whole;
  WakeSender();
}

std::ptrdiff_t BodyPipe::Take(char* out, std::size_t max,
                              const std::function<void()>& waitForMore) {
  const std::lock_guard lock(mutex_);
  std::size_t copied = 0;
  while (copied < max && !pieces_.empty()) {
    const std::vector<std::uint8_t>& front = pieces_.front();
    const std::size_t count = std::min(max - copied, front.size() - frontTaken_);
    std::memcpy(out + copied, front.data() + frontTaken_, count);
    copied += count;
    frontTaken_ += count;
    heldBytes_ -= count;
    if (frontTaken_ == front.size()) {
      pieces_.pop_front();
      frontTaken_ = 0;
    }
  }
  // Bytes still queued go out before the end is reported, so a Finish does not hide them.
  if (copied != 0) {
    taken_.notify_one();
    return static_cast<std::ptrdiff_t>(copied);
  }
  if (finished_) return whole_ ? kEnded : kCut;
  // Set under the lock that found the queue empty, so no Put can slip in between unnoticed.
  // `waitForMore` runs with that lock held and must not call back into the pipe.
  senderWaits_ = true;
  waitForMore();
  return 0;
}

void BodyPipe::OnMore(std::function<void()> wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void BodyPipe::Abandon() {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  pieces_.clear();
  heldBytes_ = 0;
  senderWaits_ = false;
  taken_.notify_all();
}

void BodyPipe::Cut() {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  pieces_.clear();
  heldBytes_ = 0;
  taken_.notify_all();
  if (finished_ && whole_) return;
  finished_ = true;
  whole_ = false;
  WakeSender();
}

void LivePipes::Add(const std::shared_ptr<BodyPipe>& pipe) {
  {
    const std::lock_guard lock(mutex_);
    if (!cut_) {
      // The pipes of bodies sent already go as new ones come.
      std::erase_if(pipes_, [](const std::weak_ptr<BodyPipe>& held) { return held.expired(); });
      pipes_.push_back(pipe);
      return;
    }
  }
  // Once CutAll has run, a pipe that comes late is cut at once instead of being listed.
  pipe->Cut();
}

void LivePipes::CutAll() {
  std::vector<std::weak_ptr<BodyPipe>> pipes;
  {
    const std::lock_guard lock(mutex_);
    cut_ = true;
    // Taking the list out lets each Cut run without this lock.
    pipes.swap(pipes_);
  }
  for (const std::weak_ptr<BodyPipe>& held : pipes) {
    if (const std::shared_ptr<BodyPipe> pipe = held.lock()) pipe->Cut();
  }
}

// Needs mutex_ held by the caller, and `wake_` runs under it. Clearing the flag gives one wake for
// each empty Take, however many pieces follow.
void BodyPipe::WakeSender() {
  if (!senderWaits_) return;
  senderWaits_ = false;
  if (wake_) wake_();
}
