#include "tools/ambrel/text.h"

#include "platform/utf8.h"

std::u16string Text16FromUtf8(std::string_view text) { return platform::Utf16FromUtf8(text); }

std::string Utf8FromText16(const char16_t* text) {
  return text == nullptr ? std::string() : platform::Utf8FromUtf16(text);
}
