// Text at the tool's edges: arguments and output are UTF-8, the core's texts
// 16-bit.
#pragma once

#include <string>
#include <string_view>

std::u16string Text16FromUtf8(std::string_view text);
std::string Utf8FromText16(const char16_t* text);

// Bytes as messages show them: UTF-8 as it is, with every byte that is not
// part of a UTF-8 sequence, and every control character, shown as \xNN.
std::string EscapedBytes(std::string_view bytes);
