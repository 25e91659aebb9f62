// A body sent while it is made: a decode on a worker puts its plain bytes
// into a pipe of bounded size, and the connection takes them out as the
// socket takes them, so that a large stream's first bytes go out after its
// first slice and what is held is a few slices, however long the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct HttpRequest;

// Whether `request` may have its body sent as it is made. A range needs the
// body's size, which only the whole decode gives; an HTTP/1.0 client gets no
// chunks, so that a body cut short would look whole to it.
bool MayStreamBodyTo(const HttpRequest& request);

class BodyPipe {
 public:
  // What Take returns when no byte is left: the body ended whole, or short.
  static constexpr std::ptrdiff_t kEnded = -1;
  static constexpr std::ptrdiff_t kCut = -2;

  explicit BodyPipe(std::size_t boundBytes) : boundBytes_(boundBytes) {}
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;

  // The maker's side. Waits while the pipe holds its bound; false once
  // nobody will take the bytes (the answer was not sent, or its connection
  // went).
  bool Put(std::span<const std::uint8_t> bytes);
  // No more bytes: `whole` when the body is complete, else it is cut short
  // and the connection must end without the mark of a complete body.
  void Finish(bool whole);

  // The sender's side. Up to `max` bytes into `out`, or kEnded / kCut once
  // the body is over; 0 when none are ready yet, after `waitForMore` ran
  // (under the pipe's lock, so that no wake-up comes before it).
  std::ptrdiff_t Take(char* out, std::size_t max, const std::function<void()>& waitForMore);
  // Called, under the pipe's lock, after a Take that found nothing, once
  // bytes or the end arrive.
  void OnMore(std::function<void()> wake);
  // Nobody will take the bytes any more.
  void Abandon();
  // The server stops: the maker stops as if abandoned, and the sender, woken
  // if it waits, ends the body cut short.
  void Cut();

 private:
  // With mutex_ held: wakes a sender that waits.
  void WakeSender();

  const std::size_t boundBytes_;
  std::mutex mutex_;
  std::condition_variable taken_;
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::size_t frontTaken_ = 0;
  std::size_t heldBytes_ = 0;
  bool finished_ = false;
  bool whole_ = false;
  bool abandoned_ = false;
  bool senderWaits_ = false;
  std::function<void()> wake_;
};

// The pipes of the bodies a server is sending, so that its stop cuts them
// at once rather than wait for stalled clients; a pipe added once the stop
// has begun is cut as it comes.
class LivePipes {
 public:
  void Add(const std::shared_ptr<BodyPipe>& pipe);
  void CutAll();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<BodyPipe>> pipes_;
  bool cut_ = false;
};

// The sender's hold on a pipe: when the last copy goes (the answer was sent,
// refused, or answered without a body), the pipe is abandoned and its maker
// stops.
class PipeSender {
 public:
  explicit PipeSender(std::shared_ptr<BodyPipe> pipe) : pipe_(std::move(pipe)) {}
  ~PipeSender() { pipe_->Abandon(); }
  PipeSender(const PipeSender&) = delete;
  PipeSender& operator=(const PipeSender&) = delete;
  BodyPipe& Pipe() const { return *pipe_; }
  const std::shared_ptr<BodyPipe>& SharedPipe() const { return pipe_; }

 private:
  std::shared_ptr<BodyPipe> pipe_;
};
