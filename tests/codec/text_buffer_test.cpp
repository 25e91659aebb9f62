/*
 * Pins down how NarrowBuffer and WideBuffer size, own, convert and format their text, and how the
 * free functions compare and trim it. Capacity counts the units of the block, terminator included,
 * so the tests check it next to the text to show that assigning, copying and formatting leave an
 * exact block. Several tests feed a buffer its own text, which works only if the new text is
 * complete before the old block goes. Expected bytes differ between Windows and native builds
 * because the ANSI code page does.
 */
#include "codec/text_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace {

// "café €" and "€ café" in the ANSI code page: Windows-1252 under Wine, UTF-8
// natively.
#ifdef _WIN32
constexpr const char* kCafeEuro = "caf\xE9 \x80";
constexpr const char* kEuroCafe = "\x80 caf\xE9";
#else
// UTF-8 spends two bytes on é and three on €, so these six characters take nine bytes, against six
// in Windows-1252.
constexpr const char* kCafeEuro = "caf\xC3\xA9 \xE2\x82\xAC";
constexpr const char* kEuroCafe = "\xE2\x82\xAC caf\xC3\xA9";
#endif

// ---- Blocks and assignment ---------------------------------------------------

TEST(TextBlock, ResizeReplacesTheBlockWithAnEmptyText) {
  NarrowBuffer buffer("some text");
  // The size is taken as given, with no unit added for a terminator: a block of 3 holds two
  // characters and the terminator.
  buffer.Resize(3);
  EXPECT_EQ(buffer.Capacity(), 3);
  EXPECT_STREQ(buffer.Text(), "");
  buffer.Resize(0);
  EXPECT_EQ(buffer.Capacity(), 0);
  // as_const selects the const Text(), which leaves an empty buffer without a block. The writable
  // Text() would allocate one unit.
  EXPECT_STREQ(std::as_const(buffer).Text(), "");

  // A negative size counts as zero.
  WideBuffer wide(-4);
  EXPECT_EQ(wide.Capacity(), 0);
  wide.Resize(8);
  EXPECT_EQ(wide.Capacity(), 8);
  EXPECT_EQ(std::u16string(wide.Text()), u"");
}

TEST(TextBuffer, AssignKeepsExactlyTheTextAndItsTerminator) {
  NarrowBuffer work(256);
  EXPECT_EQ(work.Capacity(), 256);
  EXPECT_STREQ(work.Text(), "");
  // Assign returns the length without the terminator and replaces the 256-unit block by one of 5 +
  // 1 = 6.
  EXPECT_EQ(work.Assign("hello"), 5);
  EXPECT_EQ(work.Capacity(), 6);
  EXPECT_STREQ(work.Text(), "hello");

  EXPECT_EQ(work.Assign(""), 0);
  EXPECT_EQ(work.Capacity(), 1);
  EXPECT_STREQ(work.Text(), "");
  EXPECT_EQ(work.Assign(nullptr), 0);
  EXPECT_EQ(work.Capacity(), 1);

  WideBuffer wide(u"hello");
  EXPECT_EQ(wide.Capacity(), 6);
  EXPECT_EQ(wide.Assign(nullptr), 0);
  EXPECT_EQ(wide.Capacity(), 1);
  EXPECT_EQ(std::u16string(wide.Text()), u"");
}

TEST(TextBuffer, NeverAssignedBufferReadsAsEmptyText) {
  const NarrowBuffer narrow;
  ASSERT_NE(narrow.Text(), nullptr);
  EXPECT_STREQ(narrow.Text(), "");
  EXPECT_EQ(narrow.Capacity(), 0);
  EXPECT_EQ(narrow.Length(), 0);

  // A writer gets a block of its own, never the shared empty text.
  WideBuffer wide;
  // The call itself creates the one-unit block, so Capacity is read only after it.
  char16_t* writable = wide.Text();
  ASSERT_NE(writable, nullptr);
  EXPECT_EQ(wide.Capacity(), 1);
  EXPECT_EQ(writable[0], u'\0');
}

TEST(TextBuffer, AssignFromItsOwnTextIsSafe) {
  NarrowBuffer narrow("  tail");
  // The source lies inside the block being replaced, so it must be copied before that block is
  // released.
  narrow.Assign(narrow.Text() + 2);
  EXPECT_STREQ(narrow.Text(), "tail");
  narrow.CopyFrom(narrow);
  EXPECT_STREQ(narrow.Text(), "tail");
  EXPECT_EQ(narrow.Capacity(), 5);

  WideBuffer wide(u"ab/cd");
  wide.Assign(wide.Text() + 3);
  EXPECT_EQ(std::u16string(wide.Text()), u"cd");
}

TEST(TextBuffer, CopiesAreExactAndIndependent) {
  NarrowBuffer source(256);
  std::strcpy(source.Text(), "path");
  NarrowBuffer copy(source);
  // The copy is sized by the text, 4 + 1 units, not by the 256 of its source.
  EXPECT_EQ(copy.Capacity(), 5);
  source.Text()[0] = 'b';
  EXPECT_STREQ(copy.Text(), "path");

  NarrowBuffer moved(std::move(copy));
  EXPECT_STREQ(moved.Text(), "path");
  EXPECT_EQ(copy.Capacity(), 0);  // a moved-from buffer is empty, not dangling
  EXPECT_STREQ(std::as_const(copy).Text(), "");

  WideBuffer wide(u"name");
  WideBuffer other;
  other = wide;
  EXPECT_EQ(std::u16string(other.Text()), u"name");
  EXPECT_EQ(other.Capacity(), 5);
}

TEST(TextBuffer, LengthStopsAtTheEndOfAFullBlock) {
  // A writer that fills the whole block leaves no terminator; copying must not
  // read past the block.
  NarrowBuffer full(4);
  // All four units are filled, so Length has to stop at the capacity instead of looking for a
  // terminator.
  std::memcpy(full.Text(), "abcd", 4);
  EXPECT_EQ(full.Length(), 4);
  NarrowBuffer copy;
  copy.CopyFrom(full);
  EXPECT_STREQ(copy.Text(), "abcd");
}

// ---- Conversions ---------------------------------------------------------------

TEST(TextBuffer, AssignNarrowCountsTheTerminatorAndKeepsOneUnitMore) {
  WideBuffer wide;
  // Unlike Assign, the result counts the terminator: 5 + 1 = 6, with a block one unit larger
  // again. Null converts as the empty text, hence 1 and 2 below.
  EXPECT_EQ(wide.AssignNarrow("hello"), 6);
  EXPECT_EQ(wide.Capacity(), 7);
  EXPECT_EQ(std::u16string(wide.Text()), u"hello");

  EXPECT_EQ(wide.AssignNarrow(nullptr), 1);
  EXPECT_EQ(wide.Capacity(), 2);
  EXPECT_EQ(std::u16string(wide.Text()), u"");

  const NarrowBuffer narrow(kCafeEuro);
  const WideBuffer converted(narrow);
  EXPECT_EQ(std::u16string(converted.Text()), u"caf\u00E9 \u20AC");
}

TEST(TextBuffer, AssignWideConvertsToTheAnsiCodePage) {
  NarrowBuffer narrow(256);
  narrow.AssignWide(u"caf\u00E9 \u20AC \u4E2D");
#ifdef _WIN32
  // U+4E2D has no place in Windows-1252 and becomes a question mark. That makes 8 bytes and the
  // terminator.
  EXPECT_STREQ(narrow.Text(), "caf\xE9 \x80 ?");
  EXPECT_EQ(narrow.Capacity(), 9);
#else
  // Nothing is lost in UTF-8: 3 + 2 + 1 + 3 + 1 + 3 = 13 bytes and the terminator.
  EXPECT_STREQ(narrow.Text(), "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD");
  EXPECT_EQ(narrow.Capacity(), 14);
#endif

  narrow.AssignWide(u"");
  EXPECT_EQ(narrow.Capacity(), 1);
  EXPECT_STREQ(narrow.Text(), "");
  narrow.AssignWide(nullptr);
  EXPECT_STREQ(narrow.Text(), "");
}

// ---- Formatting ------------------------------------------------------------------

TEST(NarrowFormat, FormatsPrintfStyleIntoAnExactBlock) {
  NarrowBuffer buffer(256);
  EXPECT_STREQ(buffer.Format("%X", 0x9E3779B9u), "9E3779B9");
  EXPECT_EQ(buffer.Capacity(), 9);
  EXPECT_STREQ(buffer.Format("%X", 0xABu), "AB");
  EXPECT_STREQ(buffer.Format("%s=%d", "size", -12), "size=-12");
}

TEST(NarrowFormat, OutputLongerThanTheScratchAreaIsComplete) {
  const std::string longText(5000, 'x');
  NarrowBuffer buffer;
  buffer.Format("<%s>", longText.c_str());
  EXPECT_EQ(std::string(buffer.Text()), "<" + longText + ">");
  // 5000 characters, the two brackets and the terminator.
  EXPECT_EQ(buffer.Capacity(), 5003);
}

TEST(NarrowFormat, ArgumentsMayBeTheBuffersOwnText) {
  NarrowBuffer buffer("page");
  // Both arguments point into the block that the result will replace, so formatting must finish
  // reading them first.
  buffer.Format("%s/%s", buffer.Text(), buffer.Text());
  EXPECT_STREQ(buffer.Text(), "page/page");
}

std::u16string WideFormat(const char16_t* fmt, auto... args) {
  WideBuffer buffer;
  // The returned string copies the text before the local buffer is destroyed.
  return buffer.Format(fmt, args...);
}

TEST(WideFormat, FormatsWithSixteenBitConventions) {
  EXPECT_EQ(WideFormat(u"/%s", u"name"), u"/name");
  EXPECT_EQ(WideFormat(u"%s and %s", u"\u00E9", u"\u4E2D"), u"\u00E9 and \u4E2D");
  // Precision cuts before width pads: %6.3s takes "abc" from "abcdef" and puts three spaces in
  // front.
  EXPECT_EQ(WideFormat(u"[%5s|%-5s|%.2s|%6.3s]", u"ab", u"ab", u"abcdef", u"abcdef"),
            u"[   ab|ab   |ab|   abc]");
  EXPECT_EQ(WideFormat(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(WideFormat(u"%c%c", u'\u20AC', u'x'), u"\u20ACx");
  EXPECT_EQ(WideFormat(u"100%%"), u"100%");
  EXPECT_EQ(WideFormat(u"no directives"), u"no directives");
}

TEST(WideFormat, FormatsIntegers) {
  EXPECT_EQ(WideFormat(u"%d %i %u", -42, 17, 4294967295u), u"-42 17 4294967295");
  EXPECT_EQ(WideFormat(u"%x %X", 0x9e3779b9u, 0x9e3779b9u), u"9e3779b9 9E3779B9");
  // A minus flag overrides the zero flag, and the sign counts towards the width, so -42 in five
  // places is -0042.
  EXPECT_EQ(WideFormat(u"[%5d|%-5d|%05d|%-05d|%05d]", 42, 42, 42, 42, -42),
            u"[   42|42   |00042|42   |-0042]");
  // Precision sets the least number of digits, so -7 becomes -007 before padding to six, and zero
  // with precision 0 prints no digit.
  EXPECT_EQ(WideFormat(u"[%.3d|%6.3d|%.0d]", 7, -7, 0), u"[007|  -007|]");
  EXPECT_EQ(WideFormat(u"%08X", 0xABCu), u"00000ABC");
  // The length modifiers narrow the argument first: 65535 as a signed short and 255 as a signed
  // char both read as -1.
  EXPECT_EQ(WideFormat(u"%hd %hu %hhd", 65535, 65535, 255), u"-1 65535 -1");
  EXPECT_EQ(WideFormat(u"%ld %lu", -2147483647L - 1, 4294967295UL), u"-2147483648 4294967295");
  EXPECT_EQ(WideFormat(u"%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0x123456789ABCDEFull),
            u"-9223372036854775808 18446744073709551615 123456789ABCDEF");
}

TEST(WideFormat, UnknownDirectivesAppearAsWrittenAndTakeNoArgument) {
  // Since %q takes no argument, the 5 is still there for %d.
  EXPECT_EQ(WideFormat(u"%q %d", 5), u"%q 5");
  EXPECT_EQ(WideFormat(u"end %"), u"end %");
  EXPECT_EQ(WideFormat(u"end %-5"), u"end %-5");
}

TEST(WideFormat, LongOutputIsCompleteAndExactlySized) {
  const std::u16string longText(3000, u'y');
  WideBuffer buffer;
  buffer.Format(u"%s|%5000d", longText.c_str(), 1);
  const std::u16string text = buffer.Text();
  // Fatal, because substr throws if the text is shorter than the offsets used below. The size is
  // 3000 + 1 + 5000.
  ASSERT_EQ(text.size(), 8001u);
  EXPECT_EQ(text.substr(0, 3001), longText + u"|");
  EXPECT_EQ(text.substr(3001 + 4999), u"1");
  EXPECT_EQ(buffer.Capacity(), 8002);
}

TEST(WideFormat, ArgumentsMayBeTheBuffersOwnText) {
  WideBuffer buffer(u"dir");
  buffer.Format(u"%s/%s", buffer.Text(), buffer.Text());
  EXPECT_EQ(std::u16string(buffer.Text()), u"dir/dir");
}

// ---- Free operations ---------------------------------------------------------------

TEST(CompareNarrowWide, ComparesTheConvertedTextCaseSensitively) {
  struct Case {
    const char* narrow;
    const char16_t* wide;
    int expected;
  };
  // The result gives no order: 0 is equal, 1 is any difference, whichever side is longer, and -1
  // means a null on either side, even on both.
  const Case cases[] = {
      {"abc", u"abc", 0},     {"", u"", 0},          {kEuroCafe, u"\u20AC caf\u00E9", 0},
      {"abc", u"ABC", 1},     {"abc", u"abcd", 1},   {"abcd", u"abc", 1},
      {"", u"a", 1},          {nullptr, u"abc", -1}, {"abc", nullptr, -1},
      {nullptr, nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareNarrowWide(c.narrow, c.wide), c.expected) << (c.narrow ? c.narrow : "null");
    // Swapping the arguments keeps the result; it does not change its sign.
    EXPECT_EQ(CompareNarrowWide(c.wide, c.narrow), c.expected) << (c.narrow ? c.narrow : "null");
  }
}

TEST(TrimSpaces, RemovesOnlySpacesAtBothEnds) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"  in ner  ", "in ner"}, {"   ", ""}, {"abc", "abc"}, {"", ""}, {" a", "a"}, {"a ", "a"},
      {"\tab \t", "\tab \t"},
  };
  for (const Case& c : cases) {
    std::string narrow = c.text;
    // Trimming edits the text in place and returns the same pointer, so text after leading spaces
    // has to move down to the start.
    EXPECT_EQ(TrimSpaces(narrow.data()), narrow.data());
    EXPECT_STREQ(narrow.c_str(), c.expected) << '"' << c.text << '"';

    std::u16string wide(c.text, c.text + std::strlen(c.text));
    // Read through the pointer up to the new terminator, since the string object still has its old
    // size.
    EXPECT_EQ(std::u16string(TrimSpaces(wide.data())),
              std::u16string(c.expected, c.expected + std::strlen(c.expected)));
  }
  EXPECT_EQ(TrimSpaces(static_cast<char*>(nullptr)), nullptr);
}

}  // namespace
