// Percent escapes of URL text: one encoder, each caller naming the bytes
// that stand as they are, and one decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Letters, digits and "-._~": the bytes no URL part needs escaped.
bool IsUnreservedByte(unsigned char byte);

// `text` with every byte for which `keep` is false written as %XX (upper-case
// hexadecimal digits).
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char byte));

// `text` with its %XX escapes decoded; a '%' that starts no escape stays.
// Nothing when the decoded text would hold a zero byte ("%00", or one sent as
// it is): what the server decodes goes on as C strings and file names, which
// a zero byte would cut short, so it is refused rather than kept or dropped.
std::optional<std::string> DecodePercentEscapes(std::string_view text);
