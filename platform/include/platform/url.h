// URL canonicalisation as the browser's internet layer does it, with escape
// sequences decoded and nothing encoded (ICU_DECODE | ICU_NO_ENCODE).
#pragma once

#include "platform/com.h"

namespace platform {

struct CanonicalizeResult {
  bool ok;          // the call's BOOL result
  DWORD lastError;  // GetLastError after a failed call; 0 on success
  DWORD length;     // on success the characters written, terminator not counted;
                    // when the buffer is too small (ERROR_INSUFFICIENT_BUFFER)
                    // the size it needs, terminator included; otherwise the
                    // capacity, unchanged
};

// As InternetCanonicalizeUrlA(url, buffer, &length, ICU_DECODE | ICU_NO_ENCODE)
// with `length` = capacity on the way in. `url` is in the ANSI code page.
// A null url or buffer, or a capacity of 0, fails with ERROR_INVALID_PARAMETER.
// A buffer that is too small is left untouched. The empty url succeeds with an
// empty result and the length left at the capacity, as the real call does.
CanonicalizeResult CanonicalizeUrl(const char* url, char* buffer, DWORD capacity);

}  // namespace platform
