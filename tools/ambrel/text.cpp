#include "tools/ambrel/text.h"

#include <cstdio>

#include "platform/utf8.h"

std::u16string Text16FromUtf8(std::string_view text) { return platform::Utf16FromUtf8(text); }

std::string Utf8FromText16(const char16_t* text) {
  return text == nullptr ? std::string() : platform::Utf8FromUtf16(text);
}

namespace {

// The length of the UTF-8 sequence at the start of `bytes`, or 0 when none
// starts there.
std::size_t SequenceLength(std::string_view bytes) {
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    if (platform::IsUtf8(bytes.substr(0, length))) return length;
  }
  return 0;
}

}  // namespace

std::string EscapedBytes(std::string_view bytes) {
  std::string shown;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = SequenceLength(bytes.substr(i));
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(byte));
      shown += escape;
      ++i;
      continue;
    }
    shown.append(bytes.substr(i, length));
    i += length;
  }
  return shown;
}
