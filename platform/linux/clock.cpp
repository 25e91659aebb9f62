/*
 * Turns the system's real-time clock into a FILETIME, counted in 100-nanosecond ticks from 1601.
 */
#include "platform/clock.h"

#include <ctime>

namespace platform {

FILETIME FileTimeNow() {
  // Seconds from 1601-01-01 to the Unix epoch.
  constexpr std::uint64_t kEpochOffsetSeconds = 11644473600ull;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Division drops any part of a tick: 250 ns past the second adds 2.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.tv_sec) + kEpochOffsetSeconds) * 10000000ull +
      static_cast<std::uint64_t>(now.tv_nsec) / 100u;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace platform
