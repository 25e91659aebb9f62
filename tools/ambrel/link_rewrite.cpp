/*
 * Finds the byte ranges of URLs in HTML or CSS text and splices new text into them. FindReferences
 * hands the text to ScanHtml or ScanCss, which walk it front to back and append to one shared
 * vector of spans, with offsets that count from the start of the whole document. ScanHtml passes
 * each opening tag through ScanTag and AddAttribute, and hands style attributes and style elements
 * on to ScanCss. RewriteReferences needs the spans in ascending order and without overlap, because
 * it copies the text between them. SplitRelativeReference stands apart and works on a single URL.
 */
#include "tools/ambrel/link_rewrite.h"

#include <algorithm>
#include <array>

#include "platform/ascii.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `at` must not exceed text.size(), or the unsigned subtraction wraps round to a huge length.
bool StartsWithFolded(std::string_view text, std::size_t at, std::string_view word) {
  return text.size() - at >= word.size() && AsciiEqualFolded(text.substr(at, word.size()), word);
}

// The span of [begin, end) with its blanks around left out; none when only
// blanks are left.
void AddTrimmed(std::vector<UrlSpan>& spans, std::string_view text, std::size_t begin,
                std::size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin < end) spans.push_back({begin, end - begin});
}

// An end mark that never comes takes the rest of the text with it, so an unclosed comment hides
// everything after it.
std::size_t SkipPast(std::string_view text, std::size_t at, std::string_view end) {
  const std::size_t found = text.find(end, at);
  return found == std::string_view::npos ? text.size() : found + end.size();
}

// A CSS string from its opening quote; the index past its closing one.
std::size_t CssStringEnd(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // The byte after a backslash is stepped over unread, so an escaped quote does not end the
    // string. A bare newline does, which keeps one stray quote from swallowing the rules after it.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote || text[i] == '\n') {
      return i + 1;
    }
  }
  return text.size();
}

// Bytes that can belong to a CSS name, every byte of a non-ASCII UTF-8 character among them.
// ScanCss looks at the byte before "url(" with this, so that the tail of a longer name such as
// "curl(" is not taken for a reference.
bool IsIdentifierByte(char c) {
  return IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// url(...) from the index past its '('; the index past its ')'.
std::size_t ScanCssUrl(std::vector<UrlSpan>& spans, std::string_view text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    const std::size_t end = CssStringEnd(text, at);
    AddTrimmed(spans, text, at + 1, end - 1);
    // Whatever stands between the string and the ')' is passed over without being read.
    return SkipPast(text, end, ")");
  }
  // find gives npos when no ')' follows; the cap turns that into the end of the text, and the cap
  // on the return value keeps close + 1 inside it.
  const std::size_t close = std::min(text.find(')', at), text.size());
  AddTrimmed(spans, text, at, close);
  return std::min(close + 1, text.size());
}

// `text` may be a piece of an HTML document that starts at `base`. Offsets are first counted
// within the piece, then shifted, and only for the spans from `first` on, as the earlier ones
// already count from the document's start. In <p style="background:url(a.png)"> the value starts
// at 10 and a.png at 15 within it, which gives 25.
void ScanCss(std::vector<UrlSpan>& spans, std::string_view text, std::size_t base) {
  const std::size_t first = spans.size();
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Comments and strings are consumed whole before url( and @import are looked for, so those
    // words inside them are not found.
    if (text.substr(i, 2) == "/*") {
      i = SkipPast(text, i + 2, "*/");
    } else if (c == '"' || c == '\'') {
      i = CssStringEnd(text, i);
    } else if (StartsWithFolded(text, i, "url(") && (i == 0 || !IsIdentifierByte(text[i - 1]))) {
      i = ScanCssUrl(spans, text, i + 4);
    } else if (StartsWithFolded(text, i, "@import")) {
      i += 7;
      while (i < text.size() && IsBlank(text[i])) ++i;
      // Only the string form is handled here. For @import url(a.css) the index is left on the 'u',
      // and the next round of the loop finds it as any other url(...).
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const std::size_t end = CssStringEnd(text, i);
        AddTrimmed(spans, text, i + 1, end - 1);
        i = end;
      }
    } else {
      ++i;
    }
  }
  for (std::size_t s = first; s < spans.size(); ++s) spans[s].offset += base;
}

constexpr std::array<std::string_view, 15> kUrlAttributes = {
    "href", "src",      "action", "formaction", "poster",   "data",       "cite",  "background",
    "icon", "longdesc", "usemap", "manifest",   "codebase", "xlink:href", "lowsrc"};

bool IsUrlAttribute(std::string_view name) {
  return std::any_of(kUrlAttributes.begin(), kUrlAttributes.end(),
                     [&](std::string_view known) { return AsciiEqualFolded(known, name); });
}

// The candidates of a srcset value: each a URL, then descriptors up to a
// comma.
void ScanSrcset(std::vector<UrlSpan>& spans, std::string_view text, std::size_t begin,
                std::size_t end) {
  std::size_t i = begin;
  while (i < end) {
    while (i < end && (IsBlank(text[i]) || text[i] == ',')) ++i;
    // A URL runs to the next blank, so a comma inside it, as in "a,b.png 1x", stays part of it.
    const std::size_t start = i;
    while (i < end && !IsBlank(text[i])) ++i;
    std::size_t urlEnd = i;
    // Commas at the end of the URL close the candidate instead of belonging to it. In "a.png,
    // b.png 2x" the first run is "a.png,": the span covers a.png, and the descriptor loop is
    // skipped, as it would otherwise pass over b.png as a descriptor.
    const bool endsCandidate = urlEnd > start && text[urlEnd - 1] == ',';
    while (urlEnd > start && text[urlEnd - 1] == ',') --urlEnd;
    if (urlEnd > start) spans.push_back({start, urlEnd - start});
    if (endsCandidate) continue;
    int depth = 0;
    // A comma within parentheses does not end the descriptors. The loop stops on the comma itself,
    // which the next round skips.
    for (; i < end && (text[i] != ',' || depth > 0); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && depth > 0) --depth;
    }
  }
}

void AddAttribute(std::vector<UrlSpan>& spans, std::string_view text, std::string_view name,
                  std::size_t begin, std::size_t end) {
  if (AsciiEqualFolded(name, "srcset") || AsciiEqualFolded(name, "imagesrcset")) {
    ScanSrcset(spans, text, begin, end);
  } else if (AsciiEqualFolded(name, "style")) {
    // ScanCss sees the value alone, so an unclosed string or comment in it cannot run on into the
    // rest of the document.
    ScanCss(spans, text.substr(begin, end - begin), begin);
  } else if (IsUrlAttribute(name)) {
    AddTrimmed(spans, text, begin, end);
  }
}

struct Tag {
  // A view into the scanned text, valid only as long as that text is.
  std::string_view name;
  bool closing = false;
  std::size_t end = 0;  // past its '>'
};

// A tag from its '<'; its attributes' references added to `spans`.
Tag ScanTag(std::vector<UrlSpan>& spans, std::string_view text, std::size_t at) {
  // The caller makes sure that a byte follows the '<', since text[at + 1] is read unchecked.
  Tag tag;
  std::size_t i = at + 1;
  if (text[i] == '/') {
    tag.closing = true;
    ++i;
  }
  const std::size_t nameStart = i;
  while (i < text.size() && !IsBlank(text[i]) && text[i] != '>' && text[i] != '/') ++i;
  tag.name = text.substr(nameStart, i - nameStart);
  while (i < text.size() && text[i] != '>') {
    if (IsBlank(text[i]) || text[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t attributeStart = i;
    // A '/' ends the name only right before '>'. A stray '=' gives an empty name but is still read
    // as the start of a value, so the loop moves on.
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '=' && text[i] != '>' &&
           !(text[i] == '/' && i + 1 < text.size() && text[i + 1] == '>')) {
      ++i;
    }
    const std::string_view attribute = text.substr(attributeStart, i - attributeStart);
    std::size_t j = i;
    while (j < text.size() && IsBlank(text[j])) ++j;
    // An attribute without a value, such as "disabled": i still stands at the end of its name, and
    // the scan goes on from there.
    if (j >= text.size() || text[j] != '=') continue;
    ++j;
    while (j < text.size() && IsBlank(text[j])) ++j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      // Only the same quote ends the value, so a '>' inside it does not end the tag. Without a
      // closing quote the value runs to the end of the text.
      const std::size_t close = std::min(text.find(text[j], j + 1), text.size());
      // A closing tag's attributes are read to find its true end, but they add no references.
      if (!tag.closing) AddAttribute(spans, text, attribute, j + 1, close);
      i = std::min(close + 1, text.size());
    } else {
      // An unquoted value ends at a blank or '>', and a '/' belongs to it, as in href=a/b.html.
      const std::size_t start = j;
      while (j < text.size() && !IsBlank(text[j]) && text[j] != '>') ++j;
      if (!tag.closing) AddAttribute(spans, text, attribute, start, j);
      i = j;
    }
  }
  tag.end = std::min(i + 1, text.size());
  return tag;
}

// Where an element whose content is text (script, style) ends: at its
// closing tag, in any letter case.
std::size_t RawTextEnd(std::string_view text, std::size_t at, std::string_view name) {
  // The index returned is that of the "</", so ScanHtml reads the closing tag next like any other.
  for (std::size_t i = text.find("</", at); i != std::string_view::npos;
       i = text.find("</", i + 2)) {
    if (StartsWithFolded(text, i + 2, name)) return i;
  }
  return text.size();
}

void ScanHtml(std::vector<UrlSpan>& spans, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A '<' as the very last byte opens nothing, and the test lets the branches below read text[i
    // + 1].
    if (text[i] != '<' || i + 1 >= text.size()) {
      ++i;
    } else if (text.substr(i, 4) == "<!--") {
      i = SkipPast(text, i + 4, "-->");
    } else if (text[i + 1] == '!' || text[i + 1] == '?') {
      i = SkipPast(text, i + 2, ">");
    } else if (IsLetter(text[i + 1]) || (text[i + 1] == '/' && i + 2 < text.size())) {
      const Tag tag = ScanTag(spans, text, i);
      i = tag.end;
      if (tag.closing) continue;
      if (AsciiEqualFolded(tag.name, "script")) {
        i = RawTextEnd(text, i, "script");
      } else if (AsciiEqualFolded(tag.name, "style")) {
        const std::size_t end = RawTextEnd(text, i, "style");
        // The base is where the element's content starts, which makes the spans count from the
        // document's start.
        ScanCss(spans, text.substr(i, end - i), i);
        i = end;
      }
    } else {
      ++i;
    }
  }
}

// A letter, then letters, digits, '+', '-' or '.' up to a ':'. "mailto:x" has a scheme; "a/b:c"
// has none, because the '/' comes before the colon.
bool HasScheme(std::string_view url) {
  if (url.empty() || !IsLetter(url[0])) return false;
  for (const char c : url.substr(1)) {
    if (c == ':') return true;
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

std::optional<DocumentKind> DocumentKindOf(std::u16string_view fileName) {
  const std::size_t dot = fileName.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::nullopt;
  const std::u16string_view extension = fileName.substr(dot + 1);
  for (const std::u16string_view html : {u"htm", u"html", u"xhtml", u"shtml"}) {
    if (AsciiEqualFolded(extension, html)) return DocumentKind::Html;
  }
  if (AsciiEqualFolded(extension, std::u16string_view(u"css"))) return DocumentKind::Css;
  return std::nullopt;
}

std::vector<UrlSpan> FindReferences(std::string_view text, DocumentKind kind) {
  std::vector<UrlSpan> spans;
  if (kind == DocumentKind::Html) {
    ScanHtml(spans, text);
  } else {
    ScanCss(spans, text, 0);
  }
  return spans;
}

// `map` gets the URL's bytes as they stand in the document, and its answer goes in as it is:
// nothing is decoded or escaped on either side.
std::size_t RewriteReferences(std::string& text, DocumentKind kind, const ReferenceMapper& map) {
  const std::vector<UrlSpan> spans = FindReferences(text, kind);
  std::string rewritten;
  std::size_t copied = 0;
  std::size_t count = 0;
  for (const UrlSpan& span : spans) {
    const std::optional<std::string> replacement =
        map(std::string_view(text).substr(span.offset, span.length));
    // `copied` stays where it is, so the reference left alone is copied with the next stretch.
    // With "url(a) url(b)" and only b replaced by "xy", the first 11 bytes go over in one piece,
    // then "xy", then the ")" from 12 on.
    if (!replacement) continue;
    rewritten.append(text, copied, span.offset - copied);
    rewritten += *replacement;
    copied = span.offset + span.length;
    ++count;
  }
  if (count == 0) return 0;
  rewritten.append(text, copied);
  // Replaced only now, since the spans and the views given to `map` refer to the old text.
  text = std::move(rewritten);
  return count;
}

// "../a/b.html?x#y" gives the segments "..", "a" and "b.html" and the rest "?x#y". Dot segments
// are not resolved, and a doubled or trailing '/' gives an empty segment. The views borrow from
// `url`, which must outlive the result.
std::optional<RelativeReference> SplitRelativeReference(std::string_view url) {
  if (HasScheme(url) || url.starts_with('/') || url.starts_with('\\')) return std::nullopt;
  const std::size_t pathEnd = std::min(url.find_first_of("?#"), url.size());
  // Covers the empty URL as well as "#top" and "?q".
  if (pathEnd == 0) return std::nullopt;
  RelativeReference reference;
  reference.rest = url.substr(pathEnd);
  const std::string_view path = url.substr(0, pathEnd);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // With no further slash the count is npos - start, which substr cuts down to what is left of
    // the path.
    reference.segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return reference;
}
