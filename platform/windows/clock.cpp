/*
 * Returns the current system time as a FILETIME, through COM's CoFileTimeNow.
 */
#include "platform/clock.h"

namespace platform {

FILETIME FileTimeNow() {
  FILETIME now{};
  CoFileTimeNow(&now);
  return now;
}

}  // namespace platform
