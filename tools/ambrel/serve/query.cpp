/*
 * Reads raw query text and posted form bodies by running a small visitor over the pairs
 * ForEachPair splits off, without building a map. The query functions compare and return text as
 * sent, escapes and all, while the form functions pass keys and values through FormDecoded first.
 */
#include "tools/ambrel/serve/query.h"

#include "package/password_prompt.h"
#include "tools/ambrel/percent.h"

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  std::optional<std::string> value;
  ForEachPair(query, '&', [&](const TextPair& pair) {
    if (pair.hasValue && pair.key == key) value = std::string(pair.value);
  });
  return value;
}

bool HasQueryKey(std::string_view query, std::string_view key) {
  bool found = false;
  ForEachPair(query, '&', [&](const TextPair& pair) {
    found = found || EqualsIgnoringAsciiCase(pair.key, key);
  });
  return found;
}

std::string QueryWithout(std::string_view query, std::initializer_list<std::string_view> keys) {
  std::string kept;
  ForEachPair(query, '&', [&](const TextPair& pair) {
    for (std::string_view key : keys) {
      if (EqualsIgnoringAsciiCase(pair.key, key)) return;
    }
    // Testing `kept` rather than a position avoids a stray '&' when the first pairs are dropped:
    // "ambpswd=x&a=1&b" without "ambpswd" gives "a=1&b".
    if (!kept.empty()) kept.push_back('&');
    kept.append(pair.key);
    if (pair.hasValue) {
      kept.push_back('=');
      kept.append(pair.value);
    }
  });
  return kept;
}

std::string WithQuery(std::string path, const std::string& query) {
  if (!query.empty()) path += "?" + query;
  return path;
}

std::string_view WithoutQuery(std::string_view url) { return url.substr(0, url.find('?')); }

std::optional<std::string> FormDecoded(std::string_view text) {
  std::string spaced(text);
  // Must come before the escapes are decoded, so that an escaped plus survives: "a+b%2Bc" becomes
  // "a b+c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  std::optional<std::string> decoded = DecodePercentEscapes(spaced);
  Scrub(spaced);
  return decoded;
}

std::optional<std::string> PostedField(const HttpRequest& request, std::string_view name) {
  if (request.method != "POST") return std::nullopt;
  std::optional<std::string> value;
  ForEachPair(request.body, '&', [&](const TextPair& pair) {
    if (FormDecoded(pair.key) != name) return;
    if (value) Scrub(*value);
    // The last field wins even when it does not decode: it then clears an earlier good value, and
    // the caller gets nothing.
    value = FormDecoded(pair.value);
  });
  return value;
}

bool FormDecodes(const HttpRequest& request) {
  if (request.method != "POST") return true;
  bool decodes = true;
  ForEachPair(request.body, '&', [&](const TextPair& pair) {
    if (!decodes) return;
    std::optional<std::string> value = FormDecoded(pair.value);
    decodes = FormDecoded(pair.key).has_value() && value.has_value();
    if (value) Scrub(*value);
  });
  return decodes;
}
