/*
 * Converts text between UTF-8 and UTF-16 and checks whether bytes are valid UTF-8. Decoding and
 * checking share one strict decoder, so the input that the check refuses is the input that decodes
 * with replacement characters. Neither conversion reports failure: damaged input becomes U+FFFD
 * and the rest is still converted.
 */
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The code point of the sequence at `i`, moving `i` past it; nothing (and `i`
// one byte on) when the bytes there are not a valid sequence.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they get
  // length 0 like a stray continuation byte.
  const int length = lead >= 0xC2 && lead <= 0xDF   ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  // The subtraction cannot wrap, because callers pass `i` below the size.
  if (length == 0 || text.size() - i < static_cast<std::size_t>(length)) {
    ++i;
    return std::nullopt;
  }
  // Keeps the lead's payload bits: for E2, length 3, the mask is 0x0F and leaves 2.
  char32_t c = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if (!IsContinuation(byte(i + k))) {
      // Moves one byte only, so E2 41 gives U+FFFD and then still 'A'.
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length; E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
    ++i;
    return std::nullopt;
  }
  i += static_cast<std::size_t>(length);
  return c;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 leaves 0xF600, which splits into D83D and DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more units than it has bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    AppendUtf16(out, NextCodePoint(text, i).value_or(kReplacement));
  }
  return out;
}

std::string Utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate at the end of the text, or without a low one after it, falls through to the
    // replacement.
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!NextCodePoint(text, i)) return false;
  }
  return true;
}

}  // namespace platform
