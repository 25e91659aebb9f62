// URL canonicalisation with escape sequences decoded and nothing encoded, as
// the Windows internet layer does it for the URLs the handler is given. The
// rules were measured on that layer:
//  - "C:..." (one letter, then ':') is a drive path: it becomes "file://" and
//    the path with every '/' turned into '\\', with no segment rules applied.
//  - After "scheme://" (a scheme of two or more letters, kept in its letter
//    case) the host is the run of letters, digits, '.', ':' and '-'. A host
//    that ends the text gets a '/'; a host followed by '/' or '\\' starts a
//    path; anything else, and an empty host, leaves the rest as it is.
//  - Without "//", a '/' or '\\' right after the scheme's ':' starts a path.
//  - In a path '/' and '\\' both separate segments, and the path runs to the
//    end of the text: query and fragment are segments like any other.
//  - Escape sequences are decoded last, so an escaped dot or slash never takes
//    part in the segment rules; "%00" ends the text.
#include "platform/url.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsHostChar(char c) { return IsLetter(c) || IsDigit(c) || c == '.' || c == ':' || c == '-'; }

std::optional<int> HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

bool IsDrivePath(std::string_view url) {
  return url.size() >= 2 && IsLetter(url[0]) && url[1] == ':';
}

// The length of the scheme word before its ':', or 0 when the text has none.
std::size_t SchemeLength(std::string_view url) {
  std::size_t n = 0;
  while (n < url.size() && IsLetter(url[n])) ++n;
  return n >= 2 && n < url.size() && url[n] == ':' ? n : 0;
}

std::string DriveUrl(std::string_view path) {
  std::string result = "file://";
  for (char c : path) result.push_back(c == '/' ? '\\' : c);
  return result;
}

// `path` starts with a separator. Each kept segment carries the separator that
// ends it. The first segment always stays, even "." or ".."; later a "." that
// is followed by a separator goes, and a ".." takes the segment before it
// along (a ".." with nothing before it goes alone). A "." at the very end
// stays.
std::string WithoutDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1;
  for (bool first = true;; first = false) {
    const std::size_t separator = path.find_first_of("/\\", start);
    const bool last = separator == std::string_view::npos;
    const std::size_t end = last ? path.size() : separator + 1;
    const std::string_view name = path.substr(start, (last ? path.size() : separator) - start);
    const std::string_view piece = path.substr(start, end - start);
    if (first || (name != "." && name != "..") || (name == "." && last)) {
      kept.push_back(piece);
    } else if (name == ".." && !kept.empty()) {
      kept.pop_back();
    }
    if (last) break;
    start = end;
  }
  std::string result(path.substr(0, 1));
  for (std::string_view piece : kept) result.append(piece);
  return result;
}

std::string WithPath(std::string_view url, std::size_t pathStart) {
  return std::string(url.substr(0, pathStart)) + WithoutDotSegments(url.substr(pathStart));
}

// The URL with its structure put in canonical form, still escaped.
std::string Restructured(std::string_view url) {
  if (IsDrivePath(url)) return DriveUrl(url);
  const std::size_t schemeLength = SchemeLength(url);
  if (schemeLength == 0) return std::string(url);
  const std::size_t afterColon = schemeLength + 1;
  if (url.substr(afterColon).starts_with("//")) {
    const std::size_t hostStart = afterColon + 2;
    std::size_t hostEnd = hostStart;
    while (hostEnd < url.size() && IsHostChar(url[hostEnd])) ++hostEnd;
    if (hostEnd == hostStart) return std::string(url);
    if (hostEnd == url.size()) return std::string(url) + '/';
    if (IsSeparator(url[hostEnd])) return WithPath(url, hostEnd);
    return std::string(url);
  }
  if (afterColon < url.size() && IsSeparator(url[afterColon])) return WithPath(url, afterColon);
  return std::string(url);
}

// The byte of the escape sequence at `text[at]`, or nothing when no '%' and
// two hex digits are there.
std::optional<char> EscapedByte(std::string_view text, std::size_t at) {
  if (text[at] != '%' || text.size() - at < 3) return std::nullopt;
  const std::optional<int> high = HexValue(text[at + 1]);
  const std::optional<int> low = HexValue(text[at + 2]);
  if (!high || !low) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

// Decodes every "%XX"; a '%' without two hex digits after it stays as it is.
std::string Decoded(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::optional<char> byte = EscapedByte(text, i);
    if (!byte) {
      result.push_back(text[i]);
      continue;
    }
    if (*byte == '\0') break;
    result.push_back(*byte);
    i += 2;
  }
  return result;
}

}  // namespace

CanonicalizeResult CanonicalizeUrl(const char* url, char* buffer, DWORD capacity) {
  if (url == nullptr || buffer == nullptr || capacity == 0) {
    return {false, ERROR_INVALID_PARAMETER, capacity};
  }
  if (*url == '\0') {
    // The empty text is accepted as it is, and the length is left alone.
    buffer[0] = '\0';
    return {true, 0, capacity};
  }
  const std::string canonical = Decoded(Restructured(url));
  const auto needed = static_cast<DWORD>(canonical.size() + 1);
  if (needed > capacity) return {false, ERROR_INSUFFICIENT_BUFFER, needed};
  std::memcpy(buffer, canonical.c_str(), needed);
  return {true, 0, needed - 1};
}

}  // namespace platform
