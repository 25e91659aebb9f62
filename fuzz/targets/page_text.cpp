// A page's bytes read for search as an HTML page or as plain text: whatever
// the markup, the title, headings and body come out as UTF-8 with blanks
// collapsed, and the share of link text between 0 and 1.
//
// First input byte: bit 0 reads the rest as plain text (set) or HTML, bit 1
// as a page's start (set) or a whole page.
#include "search/page_text.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/targets.h"
#include "platform/utf8.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "page text: %s\n", what);
  std::abort();
}

// Kept text is valid UTF-8 without a zero byte, with one space between words
// and none at either end.
void CheckKeptText(const std::string& text, const char* what) {
  if (!platform::IsUtf8(text)) Broken(what);
  if (text.find('\0') != std::string::npos) Broken(what);
  if (search::CollapsedBlanks(text) != text) Broken(what);
}

}  // namespace

int FuzzPageText(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool plain = (data[0] & 1) != 0;
  const search::PageExtent extent =
      (data[0] & 2) != 0 ? search::PageExtent::kStart : search::PageExtent::kWhole;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  search::PageText page;
  const bool read = plain ? search::ExtractPlainText(bytes, page, extent)
                          : search::ExtractHtmlText(bytes, page, extent);
  if (!read) return 0;
  CheckKeptText(page.title, "a title that is not kept text");
  CheckKeptText(page.headings, "headings that are not kept text");
  CheckKeptText(page.body, "a body that is not kept text");
  if (!(page.linkShare >= 0.0 && page.linkShare <= 1.0)) Broken("a link share outside 0 to 1");
  return 0;
}
