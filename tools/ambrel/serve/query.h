// The server's reading of queries, forms and Cookie headers: one splitter
// into key=value pairs, and the decoding of form text.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tools/ambrel/serve/http.h"

// The query key the handler reads a package's password from.
inline constexpr std::string_view kQueryPasswordKey = "ambpswd";

// One pair of a query, form or Cookie header, as sent: `key` is what comes
// before the first '=' (all of it when there is none), `value` what follows.
struct TextPair {
  std::string_view key;
  std::string_view value;
  bool hasValue = false;
};

// Calls `visit` with each non-empty pair of `text`, split at `separator`
// ('&' in a query or form, ';' in a Cookie header).
template <typename Visit>
void ForEachPair(std::string_view text, char separator, const Visit& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find(separator);
    const std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      visit(TextPair{pair, {}, false});
    } else {
      visit(TextPair{pair.substr(0, equals), pair.substr(equals + 1), true});
    }
  }
}

// The raw value of the last `key=` pair of a query; nothing when it has none.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// Whether a pair of the query has key `key`, in any letter case.
bool HasQueryKey(std::string_view query, std::string_view key);
// The raw query without the pairs whose key is one of `keys` (any letter
// case), so that neither the token nor a password goes into a URL the server
// makes.
std::string QueryWithout(std::string_view query, std::initializer_list<std::string_view> keys);

// `path` with `query` after a '?', when there is one.
std::string WithQuery(std::string path, const std::string& query);
std::string_view WithoutQuery(std::string_view url);

// A form field's or query value's text: '+' for a space, then the escapes;
// nothing when it decodes to a zero byte (see DecodePercentEscapes).
std::optional<std::string> FormDecoded(std::string_view text);

// The last value of field `name` that a form posted, if this is such a post
// and the value decodes.
std::optional<std::string> PostedField(const HttpRequest& request, std::string_view name);
// False for a post whose form has a key or value that does not decode: such
// a form is refused whole, never read in part.
bool FormDecodes(const HttpRequest& request);
