#include "codec/text_buffer.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/codepage.h"

namespace {

constexpr char kEmptyNarrow[1] = {};
constexpr char16_t kEmptyWide[1] = {};

// Room that a format scratch area has beyond the format's own length.
constexpr int kFormatHeadroom = 1025;

// Lengths live in signed 32-bit capacities; a text that long is a fault of
// the caller, not something to wrap around.
int CheckedLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX - kFormatHeadroom)) {
    throw std::length_error("text too long for a text buffer");
  }
  return static_cast<int>(length);
}

template <typename Unit>
int LengthOf(const Unit* text) {
  if (text == nullptr) return 0;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return CheckedLength(n);
}

// A fresh block holding `length` units of `text` and a terminator. The source
// may be the block it is about to replace.
template <typename Unit>
std::unique_ptr<Unit[]> CopyOfText(const Unit* text, int length) {
  auto block = std::make_unique_for_overwrite<Unit[]>(static_cast<std::size_t>(length) + 1);
  if (length > 0) std::copy(text, text + length, block.get());
  block[length] = 0;
  return block;
}

// Stops at the end of the block, so that a writer that filled the whole block
// without a terminator cannot make a reader run past it.
template <typename Unit>
int BoundedLength(const Unit* data, int capacity) {
  if (data == nullptr) return 0;
  return static_cast<int>(std::find(data, data + capacity, Unit{0}) - data);
}

template <typename Unit>
Unit* TrimSpacesIn(Unit* text) {
  if (text == nullptr) return text;
  const Unit* first = text;
  while (*first == ' ') ++first;
  const Unit* end = first;
  for (const Unit* p = first; *p != 0; ++p) {
    if (*p != ' ') end = p + 1;
  }
  const auto kept = end - first;
  std::copy(first, end, text);  // moves towards the front, so overlap is safe
  text[kept] = 0;
  return text;
}

// ---- 16-bit formatting -----------------------------------------------------

// Growable output of the 16-bit formatter; starts at the scratch size and
// doubles, so long output is never cut.
class WideSink {
 public:
  explicit WideSink(std::size_t initialCapacity)
      : units(std::make_unique_for_overwrite<char16_t[]>(initialCapacity)),
        capacity(initialCapacity) {}

  void Put(char16_t unit) {
    MakeRoom(1);
    units[length++] = unit;
  }
  void Put(const char16_t* text, std::size_t n) {
    MakeRoom(n);
    std::copy(text, text + n, units.get() + length);
    length += n;
  }
  void PutNarrow(const char* text, std::size_t n) {
    MakeRoom(n);
    for (std::size_t i = 0; i < n; ++i) units[length + i] = static_cast<unsigned char>(text[i]);
    length += n;
  }
  void Repeat(char16_t unit, int n) {
    if (n <= 0) return;
    MakeRoom(static_cast<std::size_t>(n));
    std::fill_n(units.get() + length, n, unit);
    length += static_cast<std::size_t>(n);
  }

  const char16_t* Data() const { return units.get(); }
  std::size_t Length() const { return length; }

 private:
  void MakeRoom(std::size_t n) {
    if (length + n <= capacity) return;
    const std::size_t grown = std::max(capacity * 2, length + n);
    auto larger = std::make_unique_for_overwrite<char16_t[]>(grown);
    std::copy(units.get(), units.get() + length, larger.get());
    units = std::move(larger);
    capacity = grown;
  }

  std::unique_ptr<char16_t[]> units;
  std::size_t capacity;
  std::size_t length = 0;
};

enum class LengthModifier { kNone, kChar, kShort, kLong, kLongLong };

struct Directive {
  bool leftAlign = false;
  bool zeroPad = false;
  int width = 0;
  int precision = -1;  // none given
  LengthModifier size = LengthModifier::kNone;
  char16_t conversion = 0;
};

// Widths beyond this are taken as this; keeps the number parse free of
// overflow and the padding of a mistyped format within reason.
constexpr int kMaxFieldWidth = 1 << 20;

bool IsDigit(char16_t unit) { return unit >= '0' && unit <= '9'; }

int ParseNumber(const char16_t*& p) {
  int n = 0;
  for (; IsDigit(*p); ++p) n = std::min(n * 10 + (*p - '0'), kMaxFieldWidth);
  return n;
}

// Reads the directive after its '%'; p ends on the conversion unit (which is
// the terminator when the format ends inside the directive).
Directive ParseDirective(const char16_t*& p) {
  Directive d;
  for (;; ++p) {
    if (*p == '-') {
      d.leftAlign = true;
    } else if (*p == '0') {
      d.zeroPad = true;
    } else {
      break;
    }
  }
  d.width = ParseNumber(p);
  if (*p == '.') {
    ++p;
    d.precision = ParseNumber(p);
  }
  if (*p == 'h') {
    ++p;
    d.size = LengthModifier::kShort;
    if (*p == 'h') {
      ++p;
      d.size = LengthModifier::kChar;
    }
  } else if (*p == 'l') {
    ++p;
    d.size = LengthModifier::kLong;
    if (*p == 'l') {
      ++p;
      d.size = LengthModifier::kLongLong;
    }
  }
  d.conversion = *p;
  return d;
}

void PutPadded(WideSink& out, const Directive& d, const char16_t* text, std::size_t n) {
  const int pad = d.width - static_cast<int>(std::min<std::size_t>(n, kMaxFieldWidth));
  if (!d.leftAlign) out.Repeat(' ', pad);
  out.Put(text, n);
  if (d.leftAlign) out.Repeat(' ', pad);
}

void PutText(WideSink& out, const Directive& d, const char16_t* text) {
  if (text == nullptr) text = u"(null)";
  std::size_t n = 0;
  const auto limit = d.precision < 0 ? SIZE_MAX : static_cast<std::size_t>(d.precision);
  while (n < limit && text[n] != 0) ++n;
  PutPadded(out, d, text, n);
}

void PutInteger(WideSink& out, const Directive& d, bool negative, unsigned long long magnitude) {
  const int base = d.conversion == 'x' || d.conversion == 'X' ? 16 : 10;
  char digits[24];
  int count = 0;
  // C prints no digits for a zero with precision 0.
  if (!(magnitude == 0 && d.precision == 0)) {
    count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, magnitude, base).ptr -
                             digits);
  }
  if (d.conversion == 'X') {
    for (int i = 0; i < count; ++i) {
      if (digits[i] >= 'a') digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
    }
  }
  const int leadingZeros = std::max(d.precision - count, 0);
  const int body = (negative ? 1 : 0) + leadingZeros + count;
  const int pad = d.width - body;
  const bool zeroFill = d.zeroPad && !d.leftAlign && d.precision < 0;
  if (!d.leftAlign && !zeroFill) out.Repeat(' ', pad);
  if (negative) out.Put('-');
  if (zeroFill) out.Repeat('0', pad);
  out.Repeat('0', leadingZeros);
  out.PutNarrow(digits, static_cast<std::size_t>(count));
  if (d.leftAlign) out.Repeat(' ', pad);
}

long long SignedArgument(LengthModifier size, va_list& args) {
  switch (size) {
    case LengthModifier::kChar:
      return static_cast<signed char>(va_arg(args, int));
    case LengthModifier::kShort:
      return static_cast<short>(va_arg(args, int));
    case LengthModifier::kLong:
      return va_arg(args, long);
    case LengthModifier::kLongLong:
      return va_arg(args, long long);
    case LengthModifier::kNone:
      break;
  }
  return va_arg(args, int);
}

unsigned long long UnsignedArgument(LengthModifier size, va_list& args) {
  switch (size) {
    case LengthModifier::kChar:
      return static_cast<unsigned char>(va_arg(args, unsigned));
    case LengthModifier::kShort:
      return static_cast<unsigned short>(va_arg(args, unsigned));
    case LengthModifier::kLong:
      return va_arg(args, unsigned long);
    case LengthModifier::kLongLong:
      return va_arg(args, unsigned long long);
    case LengthModifier::kNone:
      break;
  }
  return va_arg(args, unsigned);
}

// Returns false for a conversion it does not know, which then appears as written.
bool PutConversion(WideSink& out, const Directive& d, va_list& args) {
  switch (d.conversion) {
    case '%':
      out.Put('%');
      return true;
    case 's':
      PutText(out, d, va_arg(args, const char16_t*));
      return true;
    case 'c': {
      const char16_t unit = static_cast<char16_t>(va_arg(args, int));
      PutPadded(out, d, &unit, 1);
      return true;
    }
    case 'd':
    case 'i': {
      const long long value = SignedArgument(d.size, args);
      const unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                                     : static_cast<unsigned long long>(value);
      PutInteger(out, d, value < 0, magnitude);
      return true;
    }
    case 'u':
    case 'x':
    case 'X':
      PutInteger(out, d, false, UnsignedArgument(d.size, args));
      return true;
    default:
      return false;
  }
}

void FormatWide(WideSink& out, const char16_t* fmt, va_list& args) {
  for (const char16_t* p = fmt; *p != 0; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    const char16_t* start = p++;
    const Directive d = ParseDirective(p);
    if (!PutConversion(out, d, args)) {
      const char16_t* end = *p == 0 ? p : p + 1;
      out.Put(start, static_cast<std::size_t>(end - start));
      if (*p == 0) break;
    }
  }
}

}  // namespace

// ---- NarrowBuffer -------------------------------------------------------------

NarrowBuffer::NarrowBuffer(int units) : NarrowBlock(units) {}

int NarrowBuffer::Assign(const char* text) {
  const int length = LengthOf(text);
  Replace(CopyOfText(text, length), length + 1);
  return length;
}

void NarrowBuffer::AssignWide(const char16_t* text) {
  const int length = LengthOf(text);
  // The converter refuses an empty input, so the empty text is not asked for.
  const int n = length == 0 ? 0 : platform::NarrowFromWide(text, length, nullptr, 0);
  auto block = std::make_unique<char[]>(static_cast<std::size_t>(n) + 1);
  // Room for n bytes only: the terminator goes after them.
  const int written = n == 0 ? 0 : platform::NarrowFromWide(text, length, block.get(), n);
  block[written] = 0;
  Replace(std::move(block), n + 1);
}

void NarrowBuffer::CopyFrom(const NarrowBuffer& other) {
  const int length = other.Length();
  Replace(CopyOfText(other.Text(), length), length + 1);
}

const char* NarrowBuffer::Format(const char* fmt, ...) {
  if (fmt == nullptr) fmt = "";
  NarrowBuffer scratch(LengthOf(fmt) + kFormatHeadroom);
  va_list args;
  va_start(args, fmt);
  va_list retry;
  va_copy(retry, args);
  const int needed =
      std::vsnprintf(scratch.data.get(), static_cast<std::size_t>(scratch.capacity), fmt, args);
  if (needed < 0) {
    scratch.data[0] = 0;
  } else if (needed >= scratch.capacity) {
    scratch.Resize(CheckedLength(static_cast<std::size_t>(needed)) + 1);
    std::vsnprintf(scratch.data.get(), static_cast<std::size_t>(scratch.capacity), fmt, retry);
  }
  va_end(retry);
  va_end(args);
  // Through a scratch area, so that the arguments may include this buffer's text.
  CopyFrom(scratch);
  return Text();
}

const char* NarrowBuffer::Text() const { return data ? data.get() : kEmptyNarrow; }

char* NarrowBuffer::Text() {
  if (!data) Resize(1);
  return data.get();
}

int NarrowBuffer::Length() const { return BoundedLength(data.get(), capacity); }

// ---- WideBuffer ---------------------------------------------------------------

WideBuffer::WideBuffer(int units) : WideBlock(units) {}

int WideBuffer::Assign(const char16_t* text) {
  const int length = LengthOf(text);
  Replace(CopyOfText(text, length), length + 1);
  return length;
}

int WideBuffer::AssignNarrow(const char* text) {
  if (text == nullptr) text = "";
  const int m = platform::WideFromNarrow(text, -1, nullptr, 0);
  // Zeroed, so the text is terminated whatever the conversion wrote.
  auto block = std::make_unique<char16_t[]>(static_cast<std::size_t>(m) + 1);
  if (m > 0) platform::WideFromNarrow(text, -1, block.get(), m + 1);
  Replace(std::move(block), m + 1);
  return m;
}

void WideBuffer::CopyFrom(const WideBuffer& other) {
  const int length = other.Length();
  Replace(CopyOfText(other.Text(), length), length + 1);
}

const char16_t* WideBuffer::Format(const char16_t* fmt, ...) {
  if (fmt == nullptr) fmt = u"";
  WideSink scratch(static_cast<std::size_t>(LengthOf(fmt)) + kFormatHeadroom);
  va_list args;
  va_start(args, fmt);
  FormatWide(scratch, fmt, args);
  va_end(args);
  const int length = CheckedLength(scratch.Length());
  Replace(CopyOfText(scratch.Data(), length), length + 1);
  return Text();
}

const char16_t* WideBuffer::Text() const { return data ? data.get() : kEmptyWide; }

char16_t* WideBuffer::Text() {
  if (!data) Resize(1);
  return data.get();
}

int WideBuffer::Length() const { return BoundedLength(data.get(), capacity); }

// ---- Free operations ------------------------------------------------------------

int CompareNarrowWide(const char* narrow, const char16_t* wide) {
  if (narrow == nullptr || wide == nullptr) return -1;
  const WideBuffer converted(narrow);
  const char16_t* a = converted.Text();
  while (*a != 0 && *a == *wide) {
    ++a;
    ++wide;
  }
  return *a == *wide ? 0 : 1;
}

int CompareNarrowWide(const char16_t* wide, const char* narrow) {
  return CompareNarrowWide(narrow, wide);
}

char* TrimSpaces(char* text) { return TrimSpacesIn(text); }
char16_t* TrimSpaces(char16_t* text) { return TrimSpacesIn(text); }
