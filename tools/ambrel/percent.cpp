#include "tools/ambrel/percent.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `take` with each byte that `text` decodes to.
template <typename Take>
void ForEachDecodedByte(std::string_view text, const Take& take) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        take(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    take(text[i]);
  }
}

}  // namespace

bool IsUnreservedByte(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (keep(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kDigits[byte >> 4]);
      encoded.push_back(kDigits[byte & 0xF]);
    }
  }
  return encoded;
}

std::optional<std::string> DecodePercentEscapes(std::string_view text) {
  // Looked for before anything is decoded, so that no part of a refused
  // text (it may be a password) is left in memory.
  bool holdsZero = false;
  ForEachDecodedByte(text, [&](char byte) { holdsZero = holdsZero || byte == '\0'; });
  if (holdsZero) return std::nullopt;
  std::string decoded;
  decoded.reserve(text.size());
  ForEachDecodedByte(text, [&](char byte) { decoded.push_back(byte); });
  return decoded;
}
