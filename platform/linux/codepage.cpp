// The native ANSI code page is UTF-8, as Windows runs with code page 65001:
// file names and links on Linux are UTF-8, so every narrow text of the request
// path (paths, URLs once unescaped, passwords) is taken as UTF-8 too.
#include "platform/codepage.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace platform {
namespace {

template <typename Unit>
int InputLength(const Unit* text, int length) {
  if (length != -1) return length;
  int n = 0;
  while (text[n] != 0) ++n;
  return n + 1;
}

// The two-step convention: the size asked for, or the units written, or 0
// when they do not fit.
template <typename Text, typename Unit>
int Deliver(const Text& converted, Unit* out, int capacity) {
  const int length = static_cast<int>(converted.size());
  if (out == nullptr || capacity == 0) return length;
  if (length > capacity) return 0;
  std::copy(converted.begin(), converted.end(), out);
  return length;
}

}  // namespace

int NarrowFromWide(const char16_t* text, int length, char* out, int capacity) {
  if (text == nullptr || length < -1 || capacity < 0) return 0;
  length = InputLength(text, length);
  if (length == 0) return 0;
  return Deliver(Utf8FromUtf16(std::u16string_view(text, static_cast<std::size_t>(length))), out,
                 capacity);
}

int WideFromNarrow(const char* text, int length, char16_t* out, int capacity) {
  if (text == nullptr || length < -1 || capacity < 0) return 0;
  length = InputLength(text, length);
  if (length == 0) return 0;
  return Deliver(Utf16FromUtf8(std::string_view(text, static_cast<std::size_t>(length))), out,
                 capacity);
}

}  // namespace platform
