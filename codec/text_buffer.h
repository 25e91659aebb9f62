// The text containers of the handler: an owned, zero-terminated 8-bit text
// (ANSI code page) or 16-bit text (UTF-16) in a heap block whose size the
// buffer knows. Every operation that puts a new text in replaces the block by
// one of exactly the size the text needs; no spare room is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#if defined(__GNUC__)
#define AMBREL_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define AMBREL_PRINTF_FORMAT(fmtIndex, firstArg)
#endif

// A block of `capacity` units that knows nothing of text. The units of a fresh
// block are zero, so a buffer resized without being filled holds the empty
// text rather than whatever the heap left there.
template <typename Unit>
class TextBlock {
 public:
  TextBlock() = default;
  explicit TextBlock(int n) { Resize(n); }
  virtual ~TextBlock() = default;

  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  TextBlock(TextBlock&& other) noexcept
      : data(std::move(other.data)), capacity(std::exchange(other.capacity, 0)) {}
  TextBlock& operator=(TextBlock&& other) noexcept {
    data = std::move(other.data);
    capacity = std::exchange(other.capacity, 0);
    return *this;
  }

  // n <= 0 frees the block; otherwise the block is replaced by a fresh one of
  // exactly n units, even when it already has that size. Nothing is kept.
  void Resize(int n) {
    if (n <= 0) {
      Replace(nullptr, 0);
    } else {
      Replace(std::make_unique<Unit[]>(static_cast<std::size_t>(n)), n);
    }
  }

  int Capacity() const { return capacity; }

 protected:
  // Installs a block that is already filled, so that the text being copied may
  // live in the block it replaces.
  void Replace(std::unique_ptr<Unit[]> block, int n) {
    data = std::move(block);
    capacity = n;
  }

  std::unique_ptr<Unit[]> data;
  std::int32_t capacity = 0;
};

using NarrowBlock = TextBlock<char>;
using WideBlock = TextBlock<char16_t>;

// 8-bit text in the ANSI code page. A null text argument counts as the empty
// text everywhere.
class NarrowBuffer : public NarrowBlock {
 public:
  NarrowBuffer() = default;
  // Room for code that writes into Text() itself; holds the empty text.
  explicit NarrowBuffer(int units);
  // Implicit like a string: a text of the same width is copied, not converted.
  NarrowBuffer(const char* text) { Assign(text); }
  ~NarrowBuffer() override = default;

  NarrowBuffer(const NarrowBuffer& other) : NarrowBlock() { CopyFrom(other); }
  NarrowBuffer& operator=(const NarrowBuffer& other) {
    CopyFrom(other);
    return *this;
  }
  NarrowBuffer(NarrowBuffer&&) noexcept = default;
  NarrowBuffer& operator=(NarrowBuffer&&) noexcept = default;

  // Returns the length of the text.
  int Assign(const char* text);
  // Converts with the ANSI code page; characters it cannot hold become its
  // default character.
  void AssignWide(const char16_t* text);
  void CopyFrom(const NarrowBuffer& other);
  // printf-style; the output may be of any length.
  const char* Format(const char* fmt, ...) AMBREL_PRINTF_FORMAT(2, 3);

  // Never null: a buffer without a block reads as the empty text.
  const char* Text() const;
  // For writers that fill a pre-sized buffer (at most Capacity() units). A
  // buffer without a block is first given one unit holding the terminator.
  char* Text();
  int Length() const;
};

// 16-bit text (UTF-16), the same conventions as NarrowBuffer.
class WideBuffer : public WideBlock {
 public:
  WideBuffer() = default;
  explicit WideBuffer(int units);
  WideBuffer(const char16_t* text) { Assign(text); }
  // Conversions from 8-bit text are spelt out, since they run the code page.
  explicit WideBuffer(const char* text) { AssignNarrow(text); }
  explicit WideBuffer(const NarrowBuffer& text) { AssignNarrow(text.Text()); }
  ~WideBuffer() override = default;

  WideBuffer(const WideBuffer& other) : WideBlock() { CopyFrom(other); }
  WideBuffer& operator=(const WideBuffer& other) {
    CopyFrom(other);
    return *this;
  }
  WideBuffer(WideBuffer&&) noexcept = default;
  WideBuffer& operator=(WideBuffer&&) noexcept = default;

  // Returns the length of the text.
  int Assign(const char16_t* text);
  // Converts with the ANSI code page. Returns the number of units the
  // conversion yields, terminator included; the block keeps one unit more.
  int AssignNarrow(const char* text);
  void CopyFrom(const WideBuffer& other);
  // printf conventions for 16-bit text: %s takes a const char16_t* and %c one
  // 16-bit unit. Supports %% %s %c %d %i %u %x %X, the flags '-' and '0', a
  // width, a precision and the length modifiers h, l and ll.
  const char16_t* Format(const char16_t* fmt, ...);

  const char16_t* Text() const;
  char16_t* Text();
  int Length() const;
};

// 0 when the 8-bit text, converted with the ANSI code page, equals the 16-bit
// text unit by unit; 1 when they differ; -1 when either is null.
int CompareNarrowWide(const char* narrow, const char16_t* wide);
int CompareNarrowWide(const char16_t* wide, const char* narrow);

// Removes leading and trailing spaces (0x20 only) in place and returns the
// text; null stays null.
char* TrimSpaces(char* text);
char16_t* TrimSpaces(char16_t* text);
