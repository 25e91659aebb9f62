// A path in the form the request core carries one (UTF-8, '/' between names)
// as the system's wide calls take it: UTF-16 with backslashes, the separator
// the system writes itself, so that what it is handed is what every earlier
// build handed it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform {

inline std::u16string SystemPathOf(std::string_view path) {
  std::u16string wide = Utf16FromUtf8(path);
  std::replace(wide.begin(), wide.end(), u'/', u'\\');
  return wide;
}

}  // namespace platform
