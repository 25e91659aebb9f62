// Windows-1252, the ANSI code page of the systems the handler serves. Bytes
// below 0x80 and from 0xA0 up are the same numbers in UTF-16; only the row
// 0x80-0x9F needs a table. Every UTF-16 unit becomes one byte, so a surrogate
// pair becomes two default characters, as the system converter makes it.
#include "platform/codepage.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace platform {
namespace {

constexpr char kDefaultChar = '?';

// UTF-16 of the bytes 0x80-0x9F. The five bytes the code page leaves
// undefined stand for the C1 controls of the same number, both ways.
constexpr char16_t kRow80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char16_t WideOf(std::uint8_t byte) {
  return byte >= 0x80 && byte < 0xA0 ? kRow80[byte - 0x80] : char16_t{byte};
}

char NarrowOf(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit < 0x100)) return static_cast<char>(unit);
  for (std::size_t i = 0; i < std::size(kRow80); ++i) {
    if (kRow80[i] == unit) return static_cast<char>(0x80 + i);
  }
  return kDefaultChar;
}

template <typename Unit>
int InputLength(const Unit* text, int length) {
  if (length != -1) return length;
  int n = 0;
  while (text[n] != 0) ++n;
  return n + 1;
}

}  // namespace

int NarrowFromWide(const char16_t* text, int length, char* out, int capacity) {
  if (text == nullptr || length < -1 || capacity < 0) return 0;
  length = InputLength(text, length);
  if (out == nullptr || capacity == 0) return length;
  if (length > capacity) return 0;
  for (int i = 0; i < length; ++i) out[i] = NarrowOf(text[i]);
  return length;
}

int WideFromNarrow(const char* text, int length, char16_t* out, int capacity) {
  if (text == nullptr || length < -1 || capacity < 0) return 0;
  length = InputLength(text, length);
  if (out == nullptr || capacity == 0) return length;
  if (length > capacity) return 0;
  for (int i = 0; i < length; ++i) out[i] = WideOf(static_cast<std::uint8_t>(text[i]));
  return length;
}

}  // namespace platform
