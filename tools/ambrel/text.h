// Text at the tool's edges: arguments and output are UTF-8, the core's texts
// 16-bit.
#pragma once

#include <string>
#include <string_view>

std::u16string Text16FromUtf8(std::string_view text);
std::string Utf8FromText16(const char16_t* text);
