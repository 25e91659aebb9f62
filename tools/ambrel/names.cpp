/*
 * Compares, checks and prints the names that pass between packages and the file system. The two
 * problem functions return a reason in words, or an empty string for a usable name, and leave the
 * final rules to the platform layer. The two printing functions share Escaped, which turns units
 * that could upset a terminal into visible escapes. All of them work on UTF-16 units, so surrogate
 * pairs are looked for explicitly.
 */
#include "tools/ambrel/names.h"

#include <algorithm>
#include <cstdio>

#include "platform/ascii.h"
#include "platform/file_tree.h"
#include "platform/storage.h"
#include "tools/ambrel/text.h"

namespace {

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The marks, embeddings, overrides and isolates that reorder text on a
// terminal: U+202E can make "exe.txt" of "txt.exe".
bool IsBidiControl(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
bool IsLeadingSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsTrailingSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A proper pair is stepped over as one; a leading half without its trailing half, or a trailing
// half on its own, is unpaired.
bool HasUnpairedSurrogate(std::u16string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (IsLeadingSurrogate(name[i]) && i + 1 < name.size() && IsTrailingSurrogate(name[i + 1])) {
      ++i;
    } else if (IsLeadingSurrogate(name[i]) || IsTrailingSurrogate(name[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool SameElementName(std::u16string_view a, std::u16string_view b) {
  return AsciiEqualFolded(a, b);
}

// The exact comparison settles names that differ only in case, so their order does not depend on
// how they came in: "README" sorts before "Readme", as 'E' is less than 'e'.
bool ElementNameLess(std::u16string_view a, std::u16string_view b) {
  const bool less = AsciiLessFolded(a, b);
  if (less || !SameElementName(a, b)) return less;
  return a < b;
}

std::string ExtractNameProblem(std::u16string_view name) {
  if (name.empty()) return "it is empty";
  if (name == u".") return "it names the folder that holds it";
  if (name == u"..") return "it names the folder above, outside the one being written";
  if (name.find(u'/') != std::u16string_view::npos || name.find(u'\\') != std::u16string_view::npos)
    return "it holds a path separator";
  if (std::any_of(name.begin(), name.end(), IsControl)) return "it holds a control character";
  if (HasUnpairedSurrogate(name)) return "it holds an unpaired surrogate";
  return platform::FileNameProblem(name);
}

std::string PackNameProblem(std::u16string_view name) {
  const std::u16string text(name);
  if (platform::IsStorableElementName(text.c_str())) return {};
  if (name.empty()) return "it is empty";
  // Looked for before length is blamed, so a long name that also holds a ':' is reported for the
  // ':'.
  if (name.find_first_of(u"/\\:!") != std::u16string_view::npos)
    return "a compound file cannot hold a name with '/', '\\', ':' or '!'";
  if (HasUnpairedSurrogate(name)) return "it holds an unpaired surrogate";
  return "a compound file cannot hold a name longer than 31 characters";
}

namespace {

// Ordinary units gather in `clean` and are converted a run at a time, before each escape and at
// the end. NUL counts as a control character and never enters `clean`, so c_str() gives the whole
// run.
std::string Escaped(std::u16string_view name, bool quoting) {
  std::string quoted;
  std::u16string clean;
  const auto flush = [&] {
    quoted += Utf8FromText16(clean.c_str());
    clean.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    char escape[16] = {};
    if (IsControl(c)) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
    } else if (quoting && (c == u'\'' || c == u'\\')) {
      std::snprintf(escape, sizeof escape, "\\%c", static_cast<char>(c));
    } else if (IsLeadingSurrogate(c) && i + 1 < name.size() && IsTrailingSurrogate(name[i + 1])) {
      // Both halves go in together, so that no flush can part them.
      clean.push_back(c);
      clean.push_back(name[++i]);
      continue;
    } else if (IsLeadingSurrogate(c) || IsTrailingSurrogate(c) || IsBidiControl(c)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
    } else {
      clean.push_back(c);
      continue;
    }
    flush();
    quoted += escape;
  }
  flush();
  return quoted;
}

}  // namespace

std::string QuotedName(std::u16string_view name) {
  std::string quoted(1, '\'');
  quoted += Escaped(name, true);
  quoted += '\'';
  return quoted;
}

std::string PrintableName(std::u16string_view name) { return Escaped(name, false); }
