// Wall-clock time in the form that COM stamps storage elements with.
#pragma once

#include "platform/com.h"

namespace platform {

// The current time as 100-nanosecond intervals since 1 January 1601 (UTC).
FILETIME FileTimeNow();

}  // namespace platform
