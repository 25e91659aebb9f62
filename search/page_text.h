// The searchable text of a page: its title and its visible words, in UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace search {

struct PageText {
  std::string title;
  std::string body;
};

enum class PageKind { kNotAPage, kHtml, kPlainText };

// How much of a page the bytes are: all of it, or only its start (a page too
// large to read whole), which may end inside a character: that character is
// left out rather than taken for a page in another charset, or a damaged one.
enum class PageExtent { kWhole, kStart };

// Which pages are indexed, by the MIME type the handler gives their name.
PageKind PageKindOfName(std::u16string_view name);

// The title (the <title>, else the first heading) and the text of an HTML
// page, without the content of <script> and <style>, entities decoded,
// blanks collapsed. The bytes are converted to UTF-8 first: a byte-order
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
