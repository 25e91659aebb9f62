// The connections of the HTTP server (serve/http), from accept to close:
// the accept loop, the hand-over of each head to a daemon whose memory fits
// it, the deadlines and the bound.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/unique.h"
#include "tools/ambrel/serve/http.h"

struct MHD_Connection;

// Every connection from its accept to its close: it accepts on the listening
// socket itself and holds each new connection until its head is whole, then
// hands it to the daemon whose memory fits that head; the daemons report each
// connection they take, each request that has come whole and each answer
// sent. A connection waiting for a request (not yet whole, or after an
// answer) has a deadline; one thread closes those whose deadline has passed,
// and at the bound on connections the one that has waited longest is closed
// for the new one. A connection the library holds is closed by shutting its
// socket down, under the lock that the library's report of its close takes
// first: the library closes the descriptor only after that report, so no
// descriptor is shut once the library has let it go (to be reused).
class HttpConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // The largest first head that a connection of the ordinary daemon takes
  // (a browser's head is a few KB, cookies of other ports of this address
  // included); a larger one goes to the daemon for large heads.
  static constexpr std::size_t kOrdinaryHeadBytes = 16 * 1024;

  enum Place : int { kAccepting = 0, kOrdinary = 1, kLarge = 2 };

  struct Tracked {
    int fd = -1;
    Place place = kAccepting;
    // Waiting for a request to come whole: under the deadline, and in the
    // queue of its place, oldest first.
    bool waiting = false;
    // Shut down, and no longer counted; the library has yet to close it.
    bool shut = false;
    Clock::time_point deadline;
    // Its node of the queue while it waits, and `spare` holds it while it
    // does not: moved between the two, it is never made again.
    std::list<Tracked*>::iterator queued;
    std::list<Tracked*> spare;
    // How much of the head has been looked at, and whether it ended on a
    // line end (a line end after that is the end of the head).
    std::size_t scanned = 0;
    bool afterLineEnd = false;
  };

  // What each daemon reports with.
  struct DaemonContext {
    HttpConnections* connections = nullptr;
    Place place = kOrdinary;
  };

  HttpConnections(int listener, const HttpLimits& limits, unsigned connections, unsigned large);
  ~HttpConnections() { Stop(); }
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  DaemonContext* ContextOf(Place place) { return &contexts_[place]; }
  bool Start(MHD_Daemon* ordinary, MHD_Daemon* large);

  // Ends the thread and closes the connections not yet handed over; those
  // the daemons hold go when they stop.
  void Stop();

  // The library's reports, each on the thread of the connection's daemon.
  void Started(Place place, MHD_Connection* connection, void** context);
  void Closed(void** context);

  void RequestWhole(Tracked* tracked);
  void AnswerSent(Tracked* tracked);

 private:
  static constexpr std::uint64_t kListenerKey = ~std::uint64_t{0};
  static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0} - 1;
  // Accepts in one go, so that a flood of connections leaves room for the
  // heads of those already accepted.
  static constexpr int kAcceptsAtOnce = 64;
  // How long accepting pauses when the process has no descriptor left.
  static constexpr std::chrono::milliseconds kPauseWhenFull{10};

  struct Handed {
    Place place;
    Clock::time_point deadline;
  };
  bool Watch(int fd, std::uint32_t events, std::uint64_t key);

  void Run();

  // Until the earliest deadline; at most one deadline's length, since a
  // connection that starts waiting meanwhile has a deadline at least as far.
  int MillisecondsToWait();
  void AcceptAll();

  // Keeps a new connection until its head is whole; false when it is closed
  // at once, the bound reached with none waiting.
  bool Admit(int fd);

  // No descriptor left: the oldest waiting connection goes, and accepting
  // pauses a moment rather than spin on a listening socket it cannot take
  // from.
  void PauseAccepting();

  // Looks at what has come of a head without taking it from the socket, so
  // that the daemon it goes to reads it whole.
  void Read(int fd, std::uint32_t events);

  // Whether the first `seen` bytes hold an empty line: the end of the head.
  // A line may end in LF alone, as the library takes it.
  bool HeadEnds(Tracked& tracked, std::size_t seen) const;
  void HandOver(Tracked* tracked, Place place);

  void Reap(Clock::time_point now);

  // The rest with the lock held.
  std::size_t Open() const;

  // Deadlines mostly come in order; one handed over keeps the one it had.
  void Wait(Tracked* tracked, Clock::time_point deadline);
  void StopWaiting(Tracked* tracked);

  // Closes a connection not yet handed over; shuts down one the library
  // holds, which then closes it.
  void Drop(Tracked* tracked);

  // The connection that has waited longest for a request, of `place` or of
  // any; false when none waits.
  bool DropOldestWaiting(std::optional<Place> place);

  const int listener_;
  const std::chrono::milliseconds deadline_;
  const std::size_t limit_;
  const std::size_t largeLimit_;
  std::array<DaemonContext, 3> contexts_{};
  std::array<MHD_Daemon*, 3> daemons_{};
  platform::UniqueFd epoll_;
  platform::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Only for the thread's own use.
  std::vector<char> peek_;
  bool paused_ = false;
  Clock::time_point resumeAt_;

  std::mutex mutex_;
  std::unordered_map<int, std::unique_ptr<Tracked>> accepting_;
  std::array<std::list<Tracked*>, 3> waiting_;
  std::array<std::size_t, 3> live_{};
  // Handed to a daemon that has yet to report them, by descriptor.
  std::unordered_map<int, Handed> handingOver_;
  std::array<std::size_t, 3> handing_{};
};
