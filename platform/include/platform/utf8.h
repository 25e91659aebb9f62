// UTF-8 and UTF-16, converted the same way on every build: a byte sequence
// that is not UTF-8 (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a code point beyond U+10FFFF) becomes one
// U+FFFD for each byte that cannot start a valid sequence, and an unpaired
// surrogate becomes U+FFFD on the way back.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

// Whether `text` is UTF-8 throughout, so that it comes back from UTF-16 byte
// for byte.
bool IsUtf8(std::string_view text);

}  // namespace platform
