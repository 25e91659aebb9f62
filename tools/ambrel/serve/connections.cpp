/*
 * Runs one epoll thread that accepts connections, peeks at their heads and gives each to one of
 * two libmicrohttpd daemons by head size. A connection goes through Admit, Read and HandOver on
 * that thread; the daemon then reports it through Started, after which RequestWhole and AnswerSent
 * switch its deadline off and on until Closed frees its record. The maps, queues and counts are
 * shared between these threads under mutex_, while accepting_ is changed by the epoll thread alone
 * until Stop has joined it.
 */
#include "tools/ambrel/serve/connections.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// The peek buffer holds one byte more than an ordinary head may have, so a peek returning 16385
// bytes proves that more than 16384 have come.
HttpConnections::HttpConnections(int listener, const HttpLimits& limits, unsigned connections,
                                 unsigned large)
    : listener_(listener),
      deadline_(limits.requestDeadline),
      limit_(connections),
      largeLimit_(large),
      peek_(kOrdinaryHeadBytes + 1) {
  for (int place = 0; place < 3; ++place) contexts_[place] = {this, static_cast<Place>(place)};
}

bool HttpConnections::Start(MHD_Daemon* ordinary, MHD_Daemon* large) {
  // Set before the thread starts, which reads them without the lock.
  daemons_[kOrdinary] = ordinary;
  daemons_[kLarge] = large;
  epoll_ = platform::UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  wake_ = platform::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_ || !Watch(listener_, EPOLLIN, kListenerKey) ||
      !Watch(wake_.Get(), EPOLLIN, kWakeKey)) {
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void HttpConnections::Stop() {
  if (!thread_.joinable()) return;
  // Set before the wake-up, so that the thread finds it true when epoll_wait returns. The eventfd
  // is never read and so stays ready: a wake-up sent before the wait begins is not lost.
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_.Get(), &one, sizeof one);
  thread_.join();
  const std::lock_guard lock(mutex_);
  while (!accepting_.empty()) Drop(accepting_.begin()->second.get());
}

void HttpConnections::Started(Place place, MHD_Connection* connection, void** context) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  auto tracked = std::make_unique<Tracked>();
  tracked->fd = info == nullptr ? -1 : info->connect_fd;
  tracked->place = place;
  const std::lock_guard lock(mutex_);
  Clock::time_point deadline = Clock::now() + deadline_;
  // The deadline given at accept goes on: if 8 of 10 seconds went by before the hand-over, the
  // daemon has 2 left for the request, not 10 new ones. Moving the connection from handing_ to
  // live_ under one lock keeps Open() the same.
  if (const auto handed = handingOver_.find(tracked->fd); handed != handingOver_.end()) {
    deadline = handed->second.deadline;
    --handing_[handed->second.place];
    handingOver_.erase(handed);
  }
  ++live_[place];
  if (tracked->fd >= 0) Wait(tracked.get(), deadline);
  *context = tracked.release();
}

void HttpConnections::Closed(void** context) {
  auto* tracked = static_cast<Tracked*>(*context);
  if (tracked == nullptr) return;
  {
    const std::lock_guard lock(mutex_);
    StopWaiting(tracked);
    // Drop has already taken a shut connection out of the count; taking it out again would let in
    // one too many.
    if (!tracked->shut) --live_[tracked->place];
  }
  delete tracked;
  *context = nullptr;
}

// From here no deadline runs, so neither Reap nor the bound cuts a connection while its answer is
// made and sent.
void HttpConnections::RequestWhole(Tracked* tracked) {
  if (tracked == nullptr) return;
  const std::lock_guard lock(mutex_);
  StopWaiting(tracked);
}

void HttpConnections::AnswerSent(Tracked* tracked) {
  if (tracked == nullptr) return;
  const std::lock_guard lock(mutex_);
  // A shut connection must not come back into a queue, as it is no longer counted. One already
  // waiting has its node there, and Wait would add a second.
  if (!tracked->shut && !tracked->waiting && tracked->fd >= 0) {
    Wait(tracked, Clock::now() + deadline_);
  }
}

// Descriptors serve as their own keys: as non-negative ints they never meet the two highest 64-bit
// values, kept for the listener and the wake-up.
bool HttpConnections::Watch(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void HttpConnections::Run() {
  std::array<epoll_event, 256> events{};
  while (!stopping_.load()) {
    // An interrupted wait returns -1: the event loop below is skipped and the deadlines are looked
    // at as usual.
    const int count = epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()),
                                 MillisecondsToWait());
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        AcceptAll();
      } else if (key != kWakeKey) {
        Read(static_cast<int>(key), events[i].events);
      }
    }
    Reap(Clock::now());
    if (paused_ && Clock::now() >= resumeAt_) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kListenerKey;
      paused_ = epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listener_, &event) != 0;
    }
  }
}

int HttpConnections::MillisecondsToWait() {
  const Clock::time_point now = Clock::now();
  Clock::time_point wake = now + deadline_;
  if (paused_) wake = std::min(wake, resumeAt_);
  {
    const std::lock_guard lock(mutex_);
    for (const auto& queue : waiting_) {
      if (!queue.empty()) wake = std::min(wake, queue.front()->deadline);
    }
  }
  // Rounded up, since 0.4 ms cut to 0 would spin until the deadline. A deadline already past gives
  // 0, because epoll_wait takes -1 as waiting forever.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

// The listener is watched level-triggered, so connections beyond the 64 taken here are reported
// again by the next wait. It must be non-blocking, or the accept after the last pending connection
// would hold up the thread.
void HttpConnections::AcceptAll() {
  for (int i = 0; i < kAcceptsAtOnce; ++i) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        PauseAccepting();
      }
      return;
    }
    // Its head has often come already: then it goes on at once.
    if (Admit(fd)) Read(fd, 0);
  }
}

bool HttpConnections::Admit(int fd) {
  const std::lock_guard lock(mutex_);
  // A hand-over the library dropped without taking the connection: its
  // descriptor is free again.
  if (const auto stale = handingOver_.find(fd); stale != handingOver_.end()) {
    --handing_[stale->second.place];
    handingOver_.erase(stale);
  }
  // Edge-triggered, because Read leaves the bytes in the socket: a level-triggered watch would
  // report the same unfinished head without end. Dropping a connection the library holds lowers
  // Open() at once, though its descriptor closes later.
  if ((Open() >= limit_ && !DropOldestWaiting(std::nullopt)) ||
      !Watch(fd, EPOLLIN | EPOLLRDHUP | EPOLLET, static_cast<std::uint64_t>(fd))) {
    close(fd);
    return false;
  }
  auto tracked = std::make_unique<Tracked>();
  tracked->fd = fd;
  Wait(tracked.get(), Clock::now() + deadline_);
  accepting_.emplace(fd, std::move(tracked));
  return true;
}

void HttpConnections::PauseAccepting() {
  {
    const std::lock_guard lock(mutex_);
    DropOldestWaiting(std::nullopt);
  }
  // With no events set the listener stays registered but is silent, until Run puts EPOLLIN back
  // after resumeAt_.
  epoll_event event{};
  event.data.u64 = kListenerKey;
  paused_ = epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listener_, &event) == 0;
  resumeAt_ = Clock::now() + kPauseWhenFull;
}

void HttpConnections::Read(int fd, std::uint32_t events) {
  // Only this thread adds or removes the connections not yet handed over.
  const auto found = accepting_.find(fd);
  if (found == accepting_.end()) return;
  Tracked* tracked = found->second.get();
  const ssize_t size = recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (size <= 0) {
    const std::lock_guard lock(mutex_);
    Drop(tracked);
    return;
  }
  const auto seen = static_cast<std::size_t>(size);
  // The end of the head is looked for first, since the peek may hold body bytes too: a 500-byte
  // head with 20000 bytes of body fills all 16385 and still belongs to the ordinary daemon.
  if (HeadEnds(*tracked, seen)) {
    HandOver(tracked, kOrdinary);
  } else if (seen > kOrdinaryHeadBytes) {
    HandOver(tracked, kLarge);
  } else if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    // The peer writes no more, so this head can never become whole.
    const std::lock_guard lock(mutex_);
    Drop(tracked);
  }
}

// Each peek starts at the same first byte, so the scan goes on from `scanned`. In "a\r\n\r\n" the
// first LF sets afterLineEnd, the CR leaves it set and the second LF ends the head.
bool HttpConnections::HeadEnds(Tracked& tracked, std::size_t seen) const {
  for (; tracked.scanned < seen; ++tracked.scanned) {
    const char c = peek_[tracked.scanned];
    if (c == '\n') {
      if (tracked.afterLineEnd) return true;
      tracked.afterLineEnd = true;
    } else if (c != '\r') {
      tracked.afterLineEnd = false;
    }
  }
  return false;
}

void HttpConnections::HandOver(Tracked* tracked, Place place) {
  const int fd = tracked->fd;
  {
    const std::lock_guard lock(mutex_);
    // Connections handed over but not yet reported count too; otherwise several heads in quick
    // succession could pass the bound before Started runs.
    if (place == kLarge && live_[kLarge] + handing_[kLarge] >= largeLimit_ &&
        !DropOldestWaiting(kLarge)) {
      Drop(tracked);
      return;
    }
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    StopWaiting(tracked);
    // Recorded before MHD_add_connection, as the daemon's thread may call Started before that call
    // returns. The lock is let go first, because Started takes it. Erasing from accepting_ frees
    // `tracked`, so only `fd` is used from there on.
    handingOver_[fd] = {place, tracked->deadline};
    ++handing_[place];
    accepting_.erase(fd);
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    address.ss_family = AF_INET;
    length = sizeof(sockaddr_in);
  }
  // The library closes the descriptor whether it takes it or not.
  if (MHD_add_connection(daemons_[place], fd, reinterpret_cast<const sockaddr*>(&address),
                         length) != MHD_YES) {
    const std::lock_guard lock(mutex_);
    // Looked up again rather than taken for granted: if Started has run, it has removed the entry
    // and lowered the count.
    if (const auto handed = handingOver_.find(fd); handed != handingOver_.end()) {
      --handing_[handed->second.place];
      handingOver_.erase(handed);
    }
  }
}

void HttpConnections::Reap(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Each queue is in deadline order, so it is done at the first deadline still to come; Drop takes
  // the front out, which moves the loop on.
  for (auto& queue : waiting_) {
    while (!queue.empty() && queue.front()->deadline <= now) Drop(queue.front());
  }
}

std::size_t HttpConnections::Open() const {
  return accepting_.size() + live_[kOrdinary] + live_[kLarge] + handing_[kOrdinary] +
         handing_[kLarge];
}

void HttpConnections::Wait(Tracked* tracked, Clock::time_point deadline) {
  std::list<Tracked*>& queue = waiting_[tracked->place];
  // Searched from the back, where new deadlines mostly belong: with 10 and 20 queued, 15 steps
  // back once and lands between them.
  auto at = queue.end();
  while (at != queue.begin() && (*std::prev(at))->deadline > deadline) --at;
  tracked->deadline = deadline;
  if (tracked->spare.empty()) tracked->spare.push_back(tracked);
  tracked->queued = tracked->spare.begin();
  queue.splice(at, tracked->spare, tracked->queued);
  tracked->waiting = true;
}

void HttpConnections::StopWaiting(Tracked* tracked) {
  if (!tracked->waiting) return;
  tracked->spare.splice(tracked->spare.end(), waiting_[tracked->place], tracked->queued);
  tracked->waiting = false;
}

// For a connection not yet handed over this frees `tracked`, which the caller must not touch
// afterwards. One the library holds keeps its record until Closed, and `shut` keeps it from being
// counted off twice.
void HttpConnections::Drop(Tracked* tracked) {
  StopWaiting(tracked);
  if (tracked->place == kAccepting) {
    const int fd = tracked->fd;
    epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    accepting_.erase(fd);
    return;
  }
  if (!tracked->shut) {
    shutdown(tracked->fd, SHUT_RDWR);
    tracked->shut = true;
    --live_[tracked->place];
  }
}

bool HttpConnections::DropOldestWaiting(std::optional<Place> place) {
  Tracked* oldest = nullptr;
  // Only the fronts need comparing, each being the earliest of its queue. Connections busy with an
  // answer are in no queue and so are never chosen.
  for (const auto& queue : waiting_) {
    if (queue.empty() || (place && queue.front()->place != *place)) continue;
    if (oldest == nullptr || queue.front()->deadline < oldest->deadline) oldest = queue.front();
  }
  if (oldest == nullptr) return false;
  Drop(oldest);
  return true;
}
