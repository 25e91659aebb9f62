#include "platform/url.h"

#include <wininet.h>

namespace platform {

CanonicalizeResult CanonicalizeUrl(const char* url, char* buffer, DWORD capacity) {
  DWORD length = capacity;
  const BOOL ok = InternetCanonicalizeUrlA(url, buffer, &length, ICU_DECODE | ICU_NO_ENCODE);
  // On success the call leaves the thread's last error as it was; callers get
  // a clean 0 instead of a code left over from an earlier call.
  return {ok != FALSE, ok != FALSE ? 0 : GetLastError(), length};
}

}  // namespace platform
