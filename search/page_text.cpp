#include "search/page_text.h"

#include <iconv.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "codec/mime_types.h"
#include "platform/ascii.h"
#include "platform/unique.h"
#include "platform/utf8.h"
#include "search/html_references.h"

namespace search {
namespace {

// How far into a page a declared charset is looked for, as browsers do.
constexpr std::size_t kCharsetWindow = 1024;

std::string AsciiLowered(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), AsciiLower<char>);
  return lowered;
}

// The charset a page declares near its start (<meta charset=...> or a
// content type's "charset=..."), in lower case; empty when none.
std::string DeclaredCharset(std::string_view bytes) {
  const std::string head = AsciiLowered(bytes.substr(0, kCharsetWindow));
  const std::size_t at = head.find("charset");
  if (at == std::string::npos) return {};
  std::size_t i = at + 7;
  while (i < head.size() && (head[i] == ' ' || head[i] == '=' || head[i] == '"' || head[i] == '\''))
    ++i;
  std::size_t end = i;
  while (end < head.size() &&
         ((head[end] >= 'a' && head[end] <= 'z') || (head[end] >= '0' && head[end] <= '9') ||
          head[end] == '-' || head[end] == '_' || head[end] == '.' || head[end] == ':'))
    ++end;
  return head.substr(i, end - i);
}

// An open conversion of iconv, which reports failure with (iconv_t)-1.
struct IconvTraits {
  using Type = iconv_t;
  static Type Invalid() { return reinterpret_cast<iconv_t>(-1); }
  static void Close(Type handle) { iconv_close(handle); }
};

class Converter {
 public:
  explicit Converter(const std::string& from) : handle_(iconv_open("UTF-8", from.c_str())) {}

  bool valid() const { return static_cast<bool>(handle_); }

  // `bytes` in UTF-8. A byte the charset does not define is dropped when
  // `lenient`, else the conversion fails; a character cut short at the end
  // of a page's start is left out.
  std::optional<std::string> Convert(std::string_view bytes, bool lenient, PageExtent extent) {
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    char buffer[4096];
    while (inLeft > 0) {
      char* to = buffer;
      std::size_t toLeft = sizeof buffer;
      const std::size_t result = iconv(handle_.Get(), &in, &inLeft, &to, &toLeft);
      out.append(buffer, static_cast<std::size_t>(to - buffer));
      if (result != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno == EINVAL && extent == PageExtent::kStart) break;
      if (!lenient) return std::nullopt;
      // An undefined byte, or a sequence cut short at the end.
      ++in;
      --inLeft;
      out.push_back(' ');
    }
    return out;
  }

 private:
  platform::Unique<IconvTraits> handle_;
};

// `text` without a UTF-8 sequence begun in its last bytes and not ended.
std::string_view WithoutCutSequence(std::string_view text) {
  constexpr std::size_t kLongestSequence = 4;
  for (std::size_t back = 1; back <= std::min(kLongestSequence, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.substr(0, text.size() - back) : text;
  }
  return text;
}

// A page's text in UTF-8: its own bytes when they are UTF-8 already (most
// pages), else their conversion.
struct Utf8Page {
  std::string converted;
  std::string_view unconverted;
  bool isConverted = false;
  std::string_view Text() const { return isConverted ? converted : unconverted; }
};

// The text of `bytes` in UTF-8, by the rules of ExtractHtmlText.
std::optional<Utf8Page> Utf8Text(std::span<const std::uint8_t> raw, bool html, PageExtent extent) {
  std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::string from;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    from = "utf-8";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    from = "utf-16le";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    from = "utf-16be";
  } else if (html) {
    from = DeclaredCharset(bytes);
  }
  // Pages that say Latin-1 or ASCII are read as Windows-1252, as browsers
  // read them; so is a page that says UTF-8 and is not.
  if (from == "iso-8859-1" || from == "latin1" || from == "us-ascii" || from == "ascii")
    from = "windows-1252";
  if (from.empty() || from == "utf-8" || from == "utf8") {
    const std::string_view whole = extent == PageExtent::kStart ? WithoutCutSequence(bytes) : bytes;
    if (platform::IsUtf8(whole)) return Utf8Page{{}, whole, false};
    from = "windows-1252";
  }
  Converter converter(from);
  // A charset the system does not know: the page is read as the common
  // case, Windows-1252.
  std::optional<std::string> converted =
      converter.valid() ? converter.Convert(bytes, from == "windows-1252", extent)
                        : Converter("windows-1252").Convert(bytes, true, extent);
  if (!converted) return std::nullopt;
  return Utf8Page{std::move(*converted), {}, true};
}

// A page's text holds no zero byte: one that does is a damaged stream's
// garbage, or not a page at all.
bool IsText(std::string_view text) { return text.find('\0') == std::string_view::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsAsciiAlphanumeric(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// What an element's name says of how its text is read.
enum class TagKind {
  kBlock,     // its edges part the words on either side (any unknown element)
  kInline,    // its edges do not
  kLink,      // inline, its text a link's
  kVoid,      // never holds anything, so never ends
  kHidden,    // a script or style: its content is no text, and runs to its end tag
  kTitle,     // the title: text alone, up to its end tag
  kTextOnly,  // text alone up to its end tag, and shown
  kTextArea,  // the same, with references decoded
  kNavigation,
  kHeading,
};

struct KnownTag {
  std::string_view name;
  TagKind kind;
};

// Sorted by name, for a binary search.
constexpr KnownTag kKnownTags[] = {
    {"a", TagKind::kLink},           {"abbr", TagKind::kInline},
    {"area", TagKind::kVoid},        {"b", TagKind::kInline},
    {"base", TagKind::kVoid},        {"basefont", TagKind::kVoid},
    {"bgsound", TagKind::kVoid},     {"br", TagKind::kVoid},
    {"code", TagKind::kInline},      {"col", TagKind::kVoid},
    {"em", TagKind::kInline},        {"embed", TagKind::kVoid},
    {"font", TagKind::kInline},      {"frame", TagKind::kVoid},
    {"h1", TagKind::kHeading},       {"h2", TagKind::kHeading},
    {"h3", TagKind::kHeading},       {"h4", TagKind::kHeading},
    {"h5", TagKind::kHeading},       {"h6", TagKind::kHeading},
    {"hr", TagKind::kVoid},          {"i", TagKind::kInline},
    {"iframe", TagKind::kTextOnly},  {"img", TagKind::kVoid},
    {"input", TagKind::kVoid},       {"keygen", TagKind::kVoid},
    {"link", TagKind::kVoid},        {"mark", TagKind::kInline},
    {"meta", TagKind::kVoid},        {"nav", TagKind::kNavigation},
    {"noembed", TagKind::kTextOnly}, {"noframes", TagKind::kTextOnly},
    {"param", TagKind::kVoid},       {"script", TagKind::kHidden},
    {"small", TagKind::kInline},     {"source", TagKind::kVoid},
    {"span", TagKind::kInline},      {"strong", TagKind::kInline},
    {"style", TagKind::kHidden},     {"sub", TagKind::kInline},
    {"sup", TagKind::kInline},       {"textarea", TagKind::kTextArea},
    {"title", TagKind::kTitle},      {"track", TagKind::kVoid},
    {"u", TagKind::kInline},         {"wbr", TagKind::kVoid},
    {"xmp", TagKind::kTextOnly},
};
static_assert(std::ranges::is_sorted(kKnownTags, {}, &KnownTag::name));

TagKind KindOfTag(std::string_view tag) {
  const auto found = std::ranges::lower_bound(kKnownTags, tag, {}, &KnownTag::name);
  return found != std::end(kKnownTags) && found->name == tag ? found->kind : TagKind::kBlock;
}

bool PartsWords(TagKind kind) { return kind != TagKind::kInline && kind != TagKind::kLink; }

// Appends `text` with its runs of blanks made one space.
void AppendCollapsed(std::string& to, std::string_view text) {
  for (const char c : text) {
    if (IsBlank(c)) {
      if (!to.empty() && to.back() != ' ') to.push_back(' ');
    } else {
      to.push_back(c);
    }
  }
}

void Trim(std::string& text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  const std::size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
}

// The character a numeric reference stands for: those that no page may hold
// become U+FFFD, and 0x80 to 0x9F are read as Windows-1252, as browsers do.
unsigned NumericReferenceCharacter(std::uint32_t code) {
  static constexpr std::uint16_t kWindows1252[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
  if (code >= 0x80 && code <= 0x9F) return kWindows1252[code - 0x80];
  return code;
}

// Reads the numeric reference whose digits start at `at` (after "&#"),
// appending its character; the offset past it, or `at` when no digit follows.
std::size_t ReadNumericReference(std::string_view text, std::size_t at, std::string& out) {
  const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
  std::size_t i = hex ? at + 1 : at;
  const std::size_t digits = i;
  std::uint32_t code = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = AsciiLower(c) - 'a' + 10;
    } else {
      break;
    }
    // Past the last character the value only needs to stay out of range.
    code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit),
                                   0x110000);
  }
  if (i == digits) return at;
  Xapian::Unicode::append_utf8(out, NumericReferenceCharacter(code));
  return i < text.size() && text[i] == ';' ? i + 1 : i;
}

const NamedReference* FindNamedReference(std::string_view name) {
  const auto found =
      std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                       [](const NamedReference& reference, std::string_view wanted) {
                         return reference.name < wanted;
                       });
  return found != std::end(kNamedReferences) && found->name == name ? &*found : nullptr;
}

// Reads the named reference whose name starts at `at` (after "&"), appending
// its text: the whole name with its ";", else the longest of the older names
// that may go without one; `at` when it names none.
std::size_t ReadNamedReference(std::string_view text, std::size_t at, std::string& out) {
  constexpr std::size_t kLongestName = 32;
  constexpr std::size_t kLongestOlderName = 6;
  std::size_t end = at;
  while (end < text.size() && end - at < kLongestName && IsAsciiAlphanumeric(text[end])) ++end;
  if (end < text.size() && text[end] == ';') {
    if (const NamedReference* whole = FindNamedReference(text.substr(at, end + 1 - at))) {
      out.append(whole->text);
      return end + 1;
    }
  }
  for (std::size_t length = std::min(end - at, kLongestOlderName); length >= 2; --length) {
    if (const NamedReference* older = FindNamedReference(text.substr(at, length))) {
      out.append(older->text);
      return at + length;
    }
  }
  return at;
}

// `text` with its character references decoded, in `out`.
void DecodeReferences(std::string_view text, std::string& out) {
  out.clear();
  std::size_t from = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos;
       amp = text.find('&', from)) {
    out.append(text.substr(from, amp - from));
    const bool numeric = amp + 1 < text.size() && text[amp + 1] == '#';
    const std::size_t at = amp + (numeric ? 2 : 1);
    const std::size_t past =
        numeric ? ReadNumericReference(text, at, out) : ReadNamedReference(text, at, out);
    if (past == at) {
      out.push_back('&');
      from = amp + 1;
    } else {
      from = past;
    }
  }
  out.append(text.substr(from));
}

// What reading a page's markup gathers.
struct GatheredText {
  std::string title;         // of the first <title>
  bool titled = false;       // a <title> was met
  std::string firstHeading;  // the text of the first heading, any level
  std::string text;
  std::string headings;
  std::size_t linkBytes = 0;  // of `text`, those inside links
};

// Reads a page's markup in one pass, as a browser's tokenizer does, without
// building its tree: only which links, headings and navigation are open
// matters for its text, and a tree takes many times the page's size. Markup
// left open (an unclosed link or heading) stays open until an element of
// its kind ends or begins, as the tree would have it.
class HtmlTextReader {
 public:
  explicit HtmlTextReader(std::string_view html) : html_(html) {}

  GatheredText Read() {
    std::size_t at = 0;
    while (at < html_.size()) {
      const std::size_t open = std::min(html_.find('<', at), html_.size());
      if (open > at) AppendText(html_.substr(at, open - at), true);
      at = open < html_.size() ? ReadMarkup(open) : open;
    }
    Trim(gathered_.text);
    Trim(gathered_.headings);
    Trim(gathered_.firstHeading);
    Trim(gathered_.title);
    return std::move(gathered_);
  }

 private:
  enum class FirstHeading { kNotYet, kOpen, kDone };

  bool InNavigation() const { return navigationDepth_ > 0; }

  // The first heading stands for a missing title even when it is in
  // navigation; navigation inside it stays out.
  bool TakesFirstHeading() const {
    return firstHeading_ == FirstHeading::kOpen && (!InNavigation() || headingInNavigation_);
  }

  void AppendText(std::string_view raw, bool references) {
    std::string_view text = raw;
    if (references && raw.find('&') != std::string_view::npos) {
      DecodeReferences(raw, decoded_);
      text = decoded_;
    }
    if (TakesFirstHeading()) AppendCollapsed(gathered_.firstHeading, text);
    if (InNavigation()) return;
    const std::size_t before = gathered_.text.size();
    AppendCollapsed(gathered_.text, text);
    if (inLink_) gathered_.linkBytes += gathered_.text.size() - before;
    if (heading_ >= 1 && heading_ <= 3) AppendCollapsed(gathered_.headings, text);
  }

  // Words on either side of a block never run together, nor do headings.
  void PartWords() {
    if (TakesFirstHeading()) AppendCollapsed(gathered_.firstHeading, " ");
    if (InNavigation()) return;
    AppendCollapsed(gathered_.text, " ");
    AppendCollapsed(gathered_.headings, " ");
  }

  // Reads the markup at `open` (a '<'); the offset past it.
  std::size_t ReadMarkup(std::size_t open) {
    const std::string_view rest = html_.substr(open);
    if (rest.starts_with("<!--")) return SkipComment(open);
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = std::min(html_.find("]]>", open + 9), html_.size());
      AppendText(html_.substr(open + 9, end - (open + 9)), false);
      return std::min(end + 3, html_.size());
    }
    if (rest.starts_with("<!") || rest.starts_with("<?") ||
        (rest.starts_with("</") && rest.size() > 2 && !IsAsciiLetter(rest[2]))) {
      // A doctype, or what browsers read as a comment: up to the next '>'.
      return std::min(html_.find('>', open + 2), html_.size() - 1) + 1;
    }
    const bool ending = rest.starts_with("</");
    const std::size_t name = open + (ending ? 2 : 1);
    if (name >= html_.size() || !IsAsciiLetter(html_[name])) {
      AppendText(rest.substr(0, name - open), false);
      return name;
    }
    std::size_t at = ReadTagName(name);
    bool navigation = false;
    at = ReadAttributes(at, navigation);
    // A tag cut short by the end of the page is no tag.
    if (at == std::string_view::npos) return html_.size();
    if (ending) {
      EndElement();
      return at;
    }
    return StartElement(at, navigation);
  }

  std::size_t SkipComment(std::size_t open) {
    const std::size_t body = open + 4;
    if (html_.substr(body).starts_with(">")) return body + 1;
    if (html_.substr(body).starts_with("->")) return body + 2;
    const std::size_t end = html_.find("-->", body);
    return end == std::string_view::npos ? html_.size() : end + 3;
  }

  // The name of the tag at `at`, lowered into `tag_`; the offset past it.
  std::size_t ReadTagName(std::size_t at) {
    tag_.clear();
    for (; at < html_.size() && !IsBlank(html_[at]) && html_[at] != '/' && html_[at] != '>'; ++at)
      tag_.push_back(AsciiLower(html_[at]));
    kind_ = KindOfTag(tag_);
    return at;
  }

  // Reads a tag's attributes up to its '>', quoted values holding any '>'
  // they like; the offset past the tag, npos when the page ends first.
  // `navigation` tells whether it has role="navigation".
  std::size_t ReadAttributes(std::size_t at, bool& navigation) {
    bool roleSeen = false;
    for (;;) {
      while (at < html_.size() && (IsBlank(html_[at]) || html_[at] == '/')) ++at;
      if (at >= html_.size()) return std::string_view::npos;
      if (html_[at] == '>') return at + 1;
      const std::size_t nameStart = at++;
      while (at < html_.size() && !IsBlank(html_[at]) && html_[at] != '/' && html_[at] != '>' &&
             html_[at] != '=')
        ++at;
      const std::string_view name = html_.substr(nameStart, at - nameStart);
      while (at < html_.size() && IsBlank(html_[at])) ++at;
      std::string_view value;
      if (at < html_.size() && html_[at] == '=') {
        ++at;
        while (at < html_.size() && IsBlank(html_[at])) ++at;
        if (at >= html_.size()) return std::string_view::npos;
        if (html_[at] == '"' || html_[at] == '\'') {
          const std::size_t close = html_.find(html_[at], at + 1);
          if (close == std::string_view::npos) return std::string_view::npos;
          value = html_.substr(at + 1, close - at - 1);
          at = close + 1;
        } else {
          const std::size_t valueStart = at;
          while (at < html_.size() && !IsBlank(html_[at]) && html_[at] != '>') ++at;
          value = html_.substr(valueStart, at - valueStart);
        }
      }
      // The first of an attribute's names counts, as in the tree.
      if (!roleSeen && AsciiEqualFolded(name, "role")) {
        roleSeen = true;
        navigation = AsciiEqualFolded(value, "navigation");
      }
    }
  }

  // The offset of the end tag of `tag_` from `at` on, npos when none.
  std::size_t FindEndTag(std::size_t at) const {
    for (std::size_t end = html_.find("</", at); end != std::string_view::npos;
         end = html_.find("</", end + 2)) {
      const std::size_t after = end + 2 + tag_.size();
      if (after > html_.size() || !AsciiEqualFolded(html_.substr(end + 2, tag_.size()), tag_))
        continue;
      if (after == html_.size() || IsBlank(html_[after]) || html_[after] == '/' ||
          html_[after] == '>')
        return end;
    }
    return std::string_view::npos;
  }

  // The content of an element that holds text alone (a script, a title),
  // which runs to its end tag; `at` is moved past that tag.
  std::string_view TextElementContent(std::size_t& at) {
    const std::size_t end = FindEndTag(at);
    if (end == std::string_view::npos) {
      const std::string_view content = html_.substr(at);
      at = html_.size();
      return content;
    }
    const std::string_view content = html_.substr(at, end - at);
    bool ignored = false;
    at = ReadAttributes(end + 2 + tag_.size(), ignored);
    if (at == std::string_view::npos) at = html_.size();
    return content;
  }

  // After a start tag (ending at `at`); the offset to read on from.
  std::size_t StartElement(std::size_t at, bool navigation) {
    switch (kind_) {
      case TagKind::kHidden:
        // No block either: the words around it join, as they are shown.
        TextElementContent(at);
        return at;
      case TagKind::kTitle:
        ReadTitle(TextElementContent(at));
        return at;
      case TagKind::kTextOnly:
      case TagKind::kTextArea: {
        PartWords();
        AppendText(TextElementContent(at), kind_ == TagKind::kTextArea);
        PartWords();
        return at;
      }
      case TagKind::kVoid:
        PartWords();
        return at;
      default:
        if (PartsWords(kind_)) PartWords();
        OpenElement(navigation);
        return at;
    }
  }

  void ReadTitle(std::string_view content) {
    if (gathered_.titled) return;
    gathered_.titled = true;
    DecodeReferences(content, decoded_);
    AppendCollapsed(gathered_.title, decoded_);
  }

  void OpenElement(bool navigation) {
    if (InNavigation()) {
      if (tag_ == navigationTag_) ++navigationDepth_;
    } else if (navigation || kind_ == TagKind::kNavigation) {
      navigationTag_ = tag_;
      navigationDepth_ = 1;
    }
    if (kind_ == TagKind::kLink) inLink_ = true;
    if (kind_ == TagKind::kHeading) {
      // A heading begun inside another ends that one.
      CloseHeading();
      heading_ = tag_[1] - '0';
      if (firstHeading_ == FirstHeading::kNotYet) {
        firstHeading_ = FirstHeading::kOpen;
        headingInNavigation_ = InNavigation();
      }
    }
  }

  void CloseHeading() {
    heading_ = 0;
    if (firstHeading_ == FirstHeading::kOpen) firstHeading_ = FirstHeading::kDone;
  }

  void EndElement() {
    if (InNavigation() && tag_ == navigationTag_) --navigationDepth_;
    if (kind_ == TagKind::kLink) inLink_ = false;
    if (kind_ == TagKind::kHeading) CloseHeading();
    if (PartsWords(kind_)) PartWords();
  }

  std::string_view html_;
  GatheredText gathered_;
  std::string tag_;                 // the name of the tag being read, lowered
  TagKind kind_ = TagKind::kBlock;  // and what it says
  std::string decoded_;             // text with its references decoded
  bool inLink_ = false;
  int heading_ = 0;  // the level of the heading open, 0 when none
  FirstHeading firstHeading_ = FirstHeading::kNotYet;
  bool headingInNavigation_ = false;  // the first heading began in navigation
  std::string navigationTag_;         // the element the navigation open began with
  std::size_t navigationDepth_ = 0;   // of those elements open, from it
};

// A page is read no further than its first kMaxReadHtml bytes: millions of
// words are more than a search needs to find it by.
constexpr std::size_t kMaxReadHtml = std::size_t{4} << 20;

}  // namespace

PageKind PageKindOfName(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return PageKind::kNotAPage;
  const std::u16string extension(name.substr(dot + 1));
  const std::u16string_view type = MimeTypeForExtension(extension.c_str());
  if (type == u"text/html" || type == u"application/xhtml+xml") return PageKind::kHtml;
  if (type == u"text/plain") return PageKind::kPlainText;
  return PageKind::kNotAPage;
}

bool ExtractHtmlText(std::span<const std::uint8_t> bytes, PageText& page, PageExtent extent) {
  page = {};
  if (bytes.size() > kMaxReadHtml) {
    bytes = bytes.first(kMaxReadHtml);
    extent = PageExtent::kStart;
  }
  const std::optional<Utf8Page> utf8 = Utf8Text(bytes, true, extent);
  if (!utf8 || !IsText(utf8->Text())) return false;
  GatheredText gathered = HtmlTextReader(utf8->Text()).Read();
  page.title = std::move(gathered.title.empty() ? gathered.firstHeading : gathered.title);
  page.body = std::move(gathered.text);
  page.headings = std::move(gathered.headings);
  // Blanks that a link's text ended with may be trimmed off the body's end:
  // the share is never more than all of it.
  page.linkShare = page.body.empty() ? 0.0
                                     : std::min(1.0, static_cast<double>(gathered.linkBytes) /
                                                         static_cast<double>(page.body.size()));
  page.kind = PageKind::kHtml;
  return true;
}

std::string CollapsedBlanks(std::string_view text) {
  std::string collapsed;
  AppendCollapsed(collapsed, text);
  Trim(collapsed);
  return collapsed;
}

bool ExtractPlainText(std::span<const std::uint8_t> bytes, PageText& page, PageExtent extent) {
  page = {};
  const std::optional<Utf8Page> utf8 = Utf8Text(bytes, false, extent);
  if (!utf8 || !IsText(utf8->Text())) return false;
  AppendCollapsed(page.body, utf8->Text());
  Trim(page.body);
  page.kind = PageKind::kPlainText;
  return true;
}

}  // namespace search
