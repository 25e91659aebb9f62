// The grammar of an `ambrel` URL, written once: the handler, the server's
// confinement and the tool's URL builder all split a URL with ParseRequestUrl.
//
// A URL is canonicalised first (CanonicalizeRequestUrl: escapes decoded,
// nothing encoded); the grammar then reads the canonical text:
//
//   scheme   its first three characters are "amb" or "jxp", in any letter
//            case; nothing else of the scheme is looked at.
//   request  everything after the first "//" of the URL (none: invalid).
//   split    the first '/' that follows the first '.' of the request; both
//            are looked for over the whole request, query included.
//   form A   (there is such a '/') the file is the request before that '/';
//            the rest, from the '/' on, is the inner path up to its first
//            '?' and the query after it.
//   form B   (there is none) the query is what follows the request's first
//            '?'; the file is what comes before it, with one trailing '/'
//            taken off. A file of exactly "blank" (in small letters) is the
//            empty page. The inner path of a plain file is '/' and the name
//            after its last '/' or '\' (the whole file when it has none); a
//            package's is empty, and its start file is served.
//   package  the file is a package when the text from its last '.' is one of
//            the package extensions, in any letter case (IsPackageName).
//   password the value of the last query key "ambpswd" (any letter case);
//            tokens are split at '&', a token without '=' is skipped, and the
//            value is taken as it is (escapes were decoded before).
//
// So no folder on the way to a file may hold a '.': the split would fall
// inside the folder's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The parts of a URL, in the URL's own kind of text.
template <typename Char>
struct BasicRequestUrl {
  // The file as the URL names it, slashes and backslashes as they came.
  std::basic_string<Char> file;
  // Form A: from the splitting '/' to the query. Form B: as said above.
  std::basic_string<Char> innerPath;
  // Empty when the query names no password (or an empty one).
  std::basic_string<Char> queryPassword;
  bool isPackage = false;
  // Form A: the URL names something inside the file.
  bool hasInnerPath = false;
  // The empty page (form B, file "blank"); the other fields but `file` are
  // then empty.
  bool blank = false;
};

using RequestUrl = BasicRequestUrl<char16_t>;
using NarrowRequestUrl = BasicRequestUrl<char>;

// The parts of a canonical URL, or nothing when its scheme or its "//" is
// missing. The 8-bit form splits 8-bit text (UTF-8 or the ANSI code page) in
// the same places: every character the grammar looks for is ASCII.
std::optional<RequestUrl> ParseRequestUrl(std::u16string_view canonicalUrl);
std::optional<NarrowRequestUrl> ParseRequestUrl(std::string_view canonicalUrl);

// `url` (ANSI code page) as the platform canonicalises it, or nothing when it
// cannot: the buffer is grown once when the first guess at its size was too
// small.
std::optional<std::string> CanonicalizeRequestUrl(const char* url);

// The file a URL names (RequestUrl::file) in the one form a path takes in the
// request core from the parse to the platform call: UTF-8, '/' between names.
// Every backslash becomes a '/', as both builds take either for a separator.
std::string CorePathOfUrlFile(std::u16string_view file);

// True when the text from the last '.' of `name` is one of the package
// extensions, in any letter case.
bool IsPackageName(std::u16string_view name);
bool IsPackageName(std::string_view name);

// The value of the last key "ambpswd" (any letter case) of a query text
// (without its '?').
std::u16string QueryPassword(std::u16string_view query);
