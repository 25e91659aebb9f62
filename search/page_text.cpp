#include "search/page_text.h"

#include <gumbo.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/mime_types.h"
#include "platform/ascii.h"
#include "platform/unique.h"
#include "platform/utf8.h"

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

// The text of `bytes` in UTF-8, by the rules of ExtractHtmlText.
std::optional<std::string> Utf8Text(std::span<const std::uint8_t> raw, bool html,
                                    PageExtent extent) {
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
    if (platform::IsUtf8(whole)) return std::string(whole);
    from = "windows-1252";
  }
  Converter converter(from);
  if (!converter.valid()) {
    // A charset the system does not know: the page is read as the common
    // case, Windows-1252.
    Converter fallback("windows-1252");
    return fallback.Convert(bytes, true, extent);
  }
  return converter.Convert(bytes, from == "windows-1252", extent);
}

// A page's text holds no zero byte: one that does is a damaged stream's
// garbage, or not a page at all.
bool IsText(std::string_view text) { return text.find('\0') == std::string_view::npos; }

bool IsInline(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_B:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_FONT:
    case GUMBO_TAG_I:
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_U:
      return true;
    default:
      return false;
  }
}

bool IsHeading(GumboTag tag) { return tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6; }

// Appends `text` with its runs of blanks made one space.
void AppendCollapsed(std::string& to, std::string_view text) {
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (blank) {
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

bool IsNavigation(const GumboElement& element) {
  if (element.tag == GUMBO_TAG_NAV) return true;
  const GumboAttribute* role = gumbo_get_attribute(&element.attributes, "role");
  return role != nullptr && AsciiLowered(role->value) == "navigation";
}

// What a walk over a page's tree gathers.
struct WalkedText {
  std::string text;
  std::string headings;
  std::size_t linkBytes = 0;  // of `text`, those inside links
};

// The text under `top`, without the content of scripts, styles and
// navigation, with the headings' text and how much of it is links. The walk
// keeps its own stack: a page may nest deeper than the call stack.
WalkedText WalkText(const GumboNode* top) {
  WalkedText walked;
  std::size_t inLink = 0;     // links open around the node
  std::size_t inHeading = 0;  // headings open around it
  std::vector<std::pair<const GumboNode*, bool>> pending{{top, false}};  // node, leaving
  while (!pending.empty()) {
    const auto [node, leaving] = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      const std::size_t before = walked.text.size();
      AppendCollapsed(walked.text, node->v.text.text);
      if (inLink > 0) walked.linkBytes += walked.text.size() - before;
      if (inHeading > 0) AppendCollapsed(walked.headings, node->v.text.text);
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
        node->type != GUMBO_NODE_DOCUMENT)
      continue;
    const bool element = node->type != GUMBO_NODE_DOCUMENT;
    if (element) {
      const GumboTag tag = node->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TITLE) continue;
      // The first heading may stand for a missing title, even in navigation.
      if (node != top && IsNavigation(node->v.element)) continue;
      const bool link = tag == GUMBO_TAG_A;
      const bool heading = tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H3;
      // Words on either side of a block never run together.
      if (!IsInline(tag)) {
        AppendCollapsed(walked.text, " ");
        if (heading) AppendCollapsed(walked.headings, " ");
      }
      if (leaving) {
        inLink -= link ? 1 : 0;
        inHeading -= heading ? 1 : 0;
        continue;
      }
      inLink += link ? 1 : 0;
      inHeading += heading ? 1 : 0;
      pending.emplace_back(node, true);
    }
    const GumboVector& children = element ? node->v.element.children : node->v.document.children;
    for (unsigned i = children.length; i-- > 0;)
      pending.emplace_back(static_cast<const GumboNode*>(children.data[i]), false);
  }
  Trim(walked.text);
  Trim(walked.headings);
  return walked;
}

std::string TextUnder(const GumboNode* top) { return WalkText(top).text; }

// The first element with `wanted` tag (or any heading when `headings`), in
// document order.
const GumboNode* FirstElement(const GumboNode* top, GumboTag wanted, bool headings) {
  std::vector<const GumboNode*> pending{top};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboTag tag = node->v.element.tag;
      if (headings ? IsHeading(tag) : tag == wanted) return node;
      children = &node->v.element.children;
    } else if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    }
    if (children == nullptr) continue;
    for (unsigned i = children->length; i-- > 0;)
      pending.push_back(static_cast<const GumboNode*>(children->data[i]));
  }
  return nullptr;
}

// The text of a title element, which holds text nodes only.
std::string TitleText(const GumboNode* title) {
  std::string text;
  const GumboVector& children = title->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE)
      AppendCollapsed(text, child->v.text.text);
  }
  Trim(text);
  return text;
}

// The parser builds the whole tree of a page, which for a page of many small
// elements takes some fifty times its size. So a page is parsed no further
// than its first kMaxParsedHtml bytes, and the pages parsed at one moment
// hold no more than kParsedAtOnce bytes in all (a page alone may always go),
// so that indexing on every processor stays bounded whatever the pages hold.
constexpr std::size_t kMaxParsedHtml = std::size_t{4} << 20;
constexpr std::size_t kParsedAtOnce = std::size_t{8} << 20;

class ParseAllowance {
 public:
  explicit ParseAllowance(std::size_t bytes) : bytes_(bytes) {
    std::unique_lock hold(mutex_);
    freed_.wait(hold, [&] { return inUse_ == 0 || inUse_ + bytes_ <= kParsedAtOnce; });
    inUse_ += bytes_;
  }
  ~ParseAllowance() {
    {
      const std::lock_guard hold(mutex_);
      inUse_ -= bytes_;
    }
    freed_.notify_all();
  }
  ParseAllowance(const ParseAllowance&) = delete;
  ParseAllowance& operator=(const ParseAllowance&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable freed_;
  static inline std::size_t inUse_ = 0;
  std::size_t bytes_;
};

struct GumboOutputDeleter {
  void operator()(GumboOutput* output) const {
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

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
  if (bytes.size() > kMaxParsedHtml) {
    bytes = bytes.first(kMaxParsedHtml);
    extent = PageExtent::kStart;
  }
  const std::optional<std::string> text = Utf8Text(bytes, true, extent);
  if (!text || !IsText(*text)) return false;
  const ParseAllowance allowance(text->size());
  const std::unique_ptr<GumboOutput, GumboOutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, text->data(), text->size()));
  if (!output) return false;
  if (const GumboNode* title = FirstElement(output->document, GUMBO_TAG_TITLE, false))
    page.title = TitleText(title);
  if (page.title.empty()) {
    if (const GumboNode* heading = FirstElement(output->document, GUMBO_TAG_UNKNOWN, true))
      page.title = TextUnder(heading);
  }
  WalkedText walked = WalkText(output->document);
  page.body = std::move(walked.text);
  page.headings = std::move(walked.headings);
  page.linkShare = page.body.empty() ? 0.0
                                     : static_cast<double>(walked.linkBytes) /
                                           static_cast<double>(page.body.size());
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
  std::optional<std::string> text = Utf8Text(bytes, false, extent);
  if (!text || !IsText(*text)) return false;
  AppendCollapsed(page.body, *text);
  Trim(page.body);
  page.kind = PageKind::kPlainText;
  return true;
}

}  // namespace search
