#include "handler/request_url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/ascii.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace {

template <typename Char>
using View = std::basic_string_view<Char>;

template <typename Char>
constexpr std::size_t npos = View<Char>::npos;

template <typename Char>
bool EqualsIgnoringAsciiCase(View<Char> text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != static_cast<Char>(lowerWord[i])) return false;
  }
  return true;
}

// Compared with case.
template <typename Char>
bool EqualsAscii(View<Char> text, std::string_view word) {
  return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                    [](Char a, char b) { return a == static_cast<Char>(b); });
}

template <typename Char>
bool IsPackageNameOf(View<Char> name) {
  static constexpr std::array<std::string_view, 5> kPackageExtensions = {".wlr", ".qzv", ".amb",
                                                                         ".dbx", ".jxp"};
  const std::size_t dot = name.rfind(Char('.'));
  if (dot == npos<Char>) return false;
  const View<Char> extension = name.substr(dot);
  for (const std::string_view candidate : kPackageExtensions) {
    if (EqualsIgnoringAsciiCase(extension, candidate)) return true;
  }
  return false;
}

template <typename Char>
std::basic_string<Char> QueryPasswordOf(View<Char> query) {
  std::basic_string<Char> password;
  while (!query.empty()) {
    const std::size_t amp = query.find(Char('&'));
    const View<Char> token = query.substr(0, amp);
    query = amp == npos<Char> ? View<Char>() : query.substr(amp + 1);
    const std::size_t equals = token.find(Char('='));
    if (equals == npos<Char>) continue;
    if (EqualsIgnoringAsciiCase(token.substr(0, equals), "ambpswd")) {
      password = token.substr(equals + 1);
    }
  }
  return password;
}

// Cuts `text` at its first '?' and gives the query's password.
template <typename Char>
std::basic_string<Char> TakeQueryPassword(View<Char>& text) {
  const std::size_t question = text.find(Char('?'));
  if (question == npos<Char>) return {};
  std::basic_string<Char> password = QueryPasswordOf(text.substr(question + 1));
  text = text.substr(0, question);
  return password;
}

template <typename Char>
std::optional<BasicRequestUrl<Char>> Parse(View<Char> url) {
  const View<Char> scheme = url.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(scheme, "amb") && !EqualsIgnoringAsciiCase(scheme, "jxp")) {
    return std::nullopt;
  }
  static constexpr Char kSlashes[] = {Char('/'), Char('/'), Char(0)};
  const std::size_t slashes = url.find(kSlashes);
  if (slashes == npos<Char>) return std::nullopt;
  View<Char> request = url.substr(slashes + 2);

  BasicRequestUrl<Char> parsed;
  const std::size_t dot = request.find(Char('.'));
  const std::size_t slash = dot == npos<Char> ? npos<Char> : request.find(Char('/'), dot);
  if (slash != npos<Char>) {
    parsed.hasInnerPath = true;
    parsed.file = request.substr(0, slash);
    View<Char> inner = request.substr(slash);
    parsed.queryPassword = TakeQueryPassword(inner);
    parsed.innerPath = inner;
  } else {
    std::basic_string<Char> password = TakeQueryPassword(request);
    if (!request.empty() && request.back() == Char('/')) request.remove_suffix(1);
    parsed.file = request;
    if (EqualsAscii(request, "blank")) {
      parsed.blank = true;
      return parsed;
    }
    parsed.queryPassword = std::move(password);
  }
  parsed.isPackage = IsPackageNameOf(View<Char>(parsed.file));
  if (!parsed.hasInnerPath && !parsed.isPackage) {
    static constexpr Char kSeparators[] = {Char('\\'), Char('/'), Char(0)};
    const std::size_t lastSeparator = parsed.file.find_last_of(kSeparators);
    parsed.innerPath = lastSeparator == npos<Char>
                           ? parsed.file
                           : Char('/') + parsed.file.substr(lastSeparator + 1);
  }
  return parsed;
}

}  // namespace

bool IsPackageName(std::u16string_view name) { return IsPackageNameOf(name); }
bool IsPackageName(std::string_view name) { return IsPackageNameOf(name); }

std::u16string QueryPassword(std::u16string_view query) { return QueryPasswordOf(query); }

std::optional<RequestUrl> ParseRequestUrl(std::u16string_view url) { return Parse(url); }
std::optional<NarrowRequestUrl> ParseRequestUrl(std::string_view url) { return Parse(url); }

std::string CorePathOfUrlFile(std::u16string_view file) {
  std::string path = platform::Utf8FromUtf16(file);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::optional<std::string> CanonicalizeRequestUrl(const char* url) {
  const std::string_view text(url == nullptr ? "" : url);
  std::vector<char> output(text.size() + 101);
  platform::CanonicalizeResult result =
      platform::CanonicalizeUrl(url, output.data(), static_cast<DWORD>(output.size()));
  if (!result.ok && result.lastError == ERROR_INSUFFICIENT_BUFFER) {
    output.resize(result.length + 1);
    result = platform::CanonicalizeUrl(url, output.data(), static_cast<DWORD>(output.size()));
  }
  if (!result.ok) return std::nullopt;
  return std::string(output.data());
}
