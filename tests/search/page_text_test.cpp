#include "search/page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

search::PageText Html(std::string_view html) {
  search::PageText page;
  EXPECT_TRUE(search::ExtractHtmlText(Bytes(html), page)) << html;
  return page;
}

TEST(PageTextTest, TitleAndTextOfAPage) {
  struct Case {
    std::string_view html;
    std::string_view title;
    std::string_view body;
  };
  const Case cases[] = {
      {"<html><head><title> Garden\n guide </title></head><body><h1>Welcome</h1>"
       "<p>Sow <b>beans</b>.</p></body></html>",
       "Garden guide", "Welcome Sow beans."},
      // No title: the first heading, wherever it stands.
      {"<body><div><p>intro</p><h3>Pruning <i>roses</i></h3><h1>Later</h1></div></body>",
       "Pruning roses", "intro Pruning roses Later"},
      {"<title></title><h2>Empty title</h2>", "Empty title", "Empty title"},
      // Scripts and styles are not text; blocks never run words together.
      {"<head><style>p{color:red}</style><script>var hidden = 'zebra';</script></head>"
       "<body><p>one</p><p>two</p><script>document.write('zebra')</script></body>",
       "", "one two"},
      {"<p>Tom &amp; Jerry &lt;3 caf&eacute; &#8364;5 &nbsp;x</p>", "",
       "Tom & Jerry <3 caf\xC3\xA9 \xE2\x82\xAC"
       "5 \xC2\xA0x"},
  };
  for (const Case& c : cases) {
    const search::PageText page = Html(c.html);
    EXPECT_EQ(page.title, c.title) << c.html;
    EXPECT_EQ(page.body, c.body) << c.html;
  }
}

// What ranking weighs: the headings, how much of the text is links, and
// navigation (the same links on every page of a site) left out.
TEST(PageTextTest, HeadingsLinksAndNavigation) {
  const search::PageText page = Html(
      "<title>Guide</title><div role=\"navigation\"><h3>Next topic</h3><a>elsewhere</a></div>"
      "<nav><a>home</a></nav><h1>Roses</h1><p>Prune <a href=x>them</a> often.</p>"
      "<h2>Soil <code>pH</code></h2><h4>minor</h4>");
  EXPECT_EQ(page.body, "Roses Prune them often. Soil pH minor");
  EXPECT_EQ(page.headings, "Roses Soil pH");
  EXPECT_DOUBLE_EQ(page.linkShare, 4.0 / page.body.size());
  EXPECT_EQ(page.kind, search::PageKind::kHtml);

  const search::PageText index = Html("<h1>Index</h1><a>alpha</a> <a>beta</a> <a>gamma</a>");
  EXPECT_GT(index.linkShare, 0.6);
  search::PageText text;
  ASSERT_TRUE(search::ExtractPlainText(Bytes("plain words"), text));
  EXPECT_EQ(text.kind, search::PageKind::kPlainText);
}

// Markup as browsers read it, however loosely written: references with and
// without their ';', hidden content skipped to its real end, quoted '>' in
// attributes, markup left open or cut short.
TEST(PageTextTest, MarkupAsBrowsersReadIt) {
  struct Case {
    std::string_view html;
    std::string_view title;
    std::string_view body;
  };
  const Case cases[] = {
      // Older references end without ';'; an unknown one stays as written;
      // 0x80 to 0x9F are Windows-1252, a character no page may hold U+FFFD.
      {"<p>&copy2024 &AMP; &ampx &notin; &foo; & x &#x41;&#66 &#150; &#0; &#xD800; &#</p>", "",
       "\xC2\xA9"
       "2024 & &x \xE2\x88\x89 &foo; & x AB \xE2\x80\x93 \xEF\xBF\xBD \xEF\xBF\xBD &#"},
      // Scripts end at their own end tag only, in any case; comments at "-->".
      {"<script>if (a < b) document.write('</p><p>hidden');</SCRIPT >one<!-- <p>hidden</p> -->"
       "<style>a > b {}</style>two<!-->three<!--->four<!-- never ended <p>hidden",
       "", "onetwothreefour"},
      // A '>' inside a quoted value ends no tag; a '<' that starts no tag is
      // text; a tag cut short by the end of the page is none.
      {"<p title=\"a > b\" data-x='>'>one</p> 1 < 2 <3 </ p> <p class=\"cut", "", "one 1 < 2 <3"},
      // A title's markup is its text; the first title counts.
      {"<title>Fish &amp; <b>chips</b></title><title>Second</title><p>x</p>", "Fish & <b>chips</b>",
       "x"},
      {"<![CDATA[a < b]]><p>c</p><!doctype html><?pi x?>d", "", "a < b c d"},
      // Navigation is left out up to its own end, whatever nests in it and
      // however its name and role are written.
      {"<DIV ROLE=Navigation><div><a>x</a></div><div>y</div></DIV>in<NAV><nav>z</nav>w</NAV>out",
       "", "in out"},
      // A heading left open ends at the next heading; so does the title it
      // stands for.
      {"<h2>First<h3>Second</h3><p>body", "First", "First Second body"},
  };
  for (const Case& c : cases) {
    const search::PageText page = Html(c.html);
    EXPECT_EQ(page.title, c.title) << c.html;
    EXPECT_EQ(page.body, c.body) << c.html;
  }
  // A link left open holds the rest of the text.
  const search::PageText open = Html("<p>see <a href=x>all <b>of</b><p>this");
  EXPECT_EQ(open.body, "see all of this");
  EXPECT_DOUBLE_EQ(open.linkShare, 10.0 / open.body.size());
  // A page that is all one link, its last blank trimmed off the body, is all
  // link text: no more.
  EXPECT_DOUBLE_EQ(Html("<a href=x>every word </a>").linkShare, 1.0);
  EXPECT_EQ(Html("<h1>A <b>b</b></h1><p>x</p><h2>C</h2><h3>D<div>E</div></h3>").headings,
            "A b C D E");
}

TEST(PageTextTest, CharsetsBecomeUtf8) {
  struct Case {
    std::string_view bytes;
    std::string_view body;
  };
  const Case cases[] = {
      // Not UTF-8 and nothing declared: Windows-1252 (0x80 is the euro sign).
      {"<p>caf\xE9 \x80</p>", "caf\xC3\xA9 \xE2\x82\xAC"},
      // Declared Latin-1 is read as Windows-1252, as browsers do.
      {"<meta charset=\"iso-8859-1\"><p>\x93quoted\x94</p>", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-7\">"
       "<p>\xE1\xE2\xE3</p>",
       "\xCE\xB1\xCE\xB2\xCE\xB3"},
      {"<meta charset=\"utf-8\"><p>caf\xC3\xA9</p>", "caf\xC3\xA9"},
      // Said to be UTF-8 and is not: Windows-1252 after all.
      {"<meta charset=\"utf-8\"><p>caf\xE9</p>", "caf\xC3\xA9"},
      {"\xEF\xBB\xBF<p>caf\xC3\xA9</p>", "caf\xC3\xA9"},
      {std::string_view("\xFF\xFE<\0p\0>\0\xE9\0", 10), "\xC3\xA9"},
      // A charset the system does not know.
      {"<meta charset=\"no-such-charset\"><p>caf\xE9</p>", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Html(c.bytes).body, c.body) << c.bytes;
}

TEST(PageTextTest, BytesThatAreNotTextAreADamagedPage) {
  search::PageText page;
  // 0x80 is no character of Shift_JIS.
  EXPECT_FALSE(search::ExtractHtmlText(Bytes("<meta charset=\"shift_jis\"><p>\x80\x80</p>"), page));
  EXPECT_FALSE(search::ExtractHtmlText(Bytes(std::string_view("<p>a\0b</p>", 10)), page));
  EXPECT_FALSE(search::ExtractPlainText(Bytes(std::string_view("a\0b", 3)), page));
  EXPECT_TRUE(search::ExtractPlainText(Bytes("plain\n\n text"), page));
  EXPECT_EQ(page.body, "plain text");
}

TEST(PageTextTest, APagesStartLeavesOutTheCharacterItCutsInTwo) {
  struct Case {
    std::string_view bytes;
    std::string_view startBody;
  };
  const Case cases[] = {
      // Whole, an unended sequence makes the page Windows-1252 throughout.
      {"<p>caf\xC3\xA9 cr\xC3\xA8me \xE2\x82", "caf\xC3\xA9 cr\xC3\xA8me"},
      {"<meta charset=\"utf-8\"><p>na\xC3\xAFve \xF0\x9F\x8C", "na\xC3\xAFve"},
      // Whole, a double-byte character cut short is no Shift_JIS at all.
      {"<meta charset=\"shift_jis\"><p>\x93\xFA\x93", "\xE6\x97\xA5"},
      {std::string_view("\xFF\xFE<\0p\0>\0a\0\xE9", 11), "a"},
  };
  for (const Case& c : cases) {
    search::PageText start;
    ASSERT_TRUE(search::ExtractHtmlText(Bytes(c.bytes), start, search::PageExtent::kStart))
        << c.bytes;
    EXPECT_EQ(start.body, c.startBody) << c.bytes;
    search::PageText whole;
    EXPECT_FALSE(search::ExtractHtmlText(Bytes(c.bytes), whole) && whole.body == c.startBody)
        << c.bytes;
  }
  search::PageText plain;
  ASSERT_TRUE(
      search::ExtractPlainText(Bytes("cr\xC3\xA8me \xC3"), plain, search::PageExtent::kStart));
  EXPECT_EQ(plain.body, "cr\xC3\xA8me");
}

// A page longer than is read of one is read on its start, a character cut
// at the end included, and many such pages are read at once.
TEST(PageTextTest, AVeryLongPageIsReadOnItsStart) {
  std::string html = "<title>Long</title><p>first</p>";
  while (html.size() < (std::size_t{5} << 20)) html += "<b>\xC3\xA9</b>";
  html += "<p>last</p>";
  std::vector<std::thread> threads;
  std::vector<search::PageText> pages(4);
  for (search::PageText& page : pages) {
    threads.emplace_back([&] { EXPECT_TRUE(search::ExtractHtmlText(Bytes(html), page)); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const search::PageText& page : pages) {
    EXPECT_EQ(page.title, "Long");
    EXPECT_EQ(page.body.rfind("first", 0), 0u);
    EXPECT_EQ(page.body.find("last"), std::string::npos);
    EXPECT_EQ(page.body.find("\xC3 "), std::string::npos);
  }
}

TEST(PageTextTest, PagesAreKnownByTheirType) {
  EXPECT_EQ(search::PageKindOfName(u"index.htm"), search::PageKind::kHtml);
  EXPECT_EQ(search::PageKindOfName(u"INDEX.HTML"), search::PageKind::kHtml);
  EXPECT_EQ(search::PageKindOfName(u"notes.txt"), search::PageKind::kPlainText);
  EXPECT_EQ(search::PageKindOfName(u"logo.png"), search::PageKind::kNotAPage);
  EXPECT_EQ(search::PageKindOfName(u"README"), search::PageKind::kNotAPage);
}

}  // namespace
