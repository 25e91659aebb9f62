// The searchable text of a page: its title and its visible words, in UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace search {

enum class PageKind { kNotAPage, kHtml, kPlainText };

struct PageText {
  std::string title = {};
  std::string body = {};
  // The text of the page's headings (<h1> to <h3>), one space between them:
  // what a page is about, weighed above its body.
  std::string headings = {};
  // The share of the body's text that is the text of links (0 to 1): near 1
  // for a page that only lists others (an index), low for one that explains.
  double linkShare = 0.0;
  PageKind kind = PageKind::kHtml;
};

// How much of a page the bytes are: all of it, or only its start (a page too
// large to read whole), which may end inside a character: that character is
// left out rather than taken for a page in another charset, or a damaged one.
enum class PageExtent { kWhole, kStart };

// Which pages are indexed, by the MIME type the handler gives their name.
PageKind PageKindOfName(std::u16string_view name);

// The title (the <title>, else the first heading) and the text of an HTML
// page, without the content of <script> and <style> nor of navigation
// (<nav> and role="navigation": the same links on every page of a site),
// entities decoded, blanks collapsed; its headings and its share of link
// text. The bytes are converted to UTF-8 first: a byte-order
// mark, else a charset declared in the page, else UTF-8 when they are valid
// UTF-8, else Windows-1252. False when the bytes are not text in the
// charset they declare, or hold a zero byte (a damaged page). A page of more
// than 4 MiB is read on its first 4 MiB, as a page's start (see PageExtent).
bool ExtractHtmlText(std::span<const std::uint8_t> bytes, PageText& page,
                     PageExtent extent = PageExtent::kWhole);

// `text` with its runs of blanks made one space and none at either end, as
// page text is kept: for comparing typed text with titles.
std::string CollapsedBlanks(std::string_view text);

// A plain-text page: its text converted to UTF-8 as above, with no title.
bool ExtractPlainText(std::span<const std::uint8_t> bytes, PageText& page,
                      PageExtent extent = PageExtent::kWhole);

}  // namespace search
