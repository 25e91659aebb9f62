#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace {

// Through the size query, as callers convert.
std::u16string ToWide(const std::string& narrow) {
  const int length = static_cast<int>(narrow.size());
  std::u16string wide(
      static_cast<std::size_t>(platform::WideFromNarrow(narrow.data(), length, nullptr, 0)), u'\0');
  const int n =
      platform::WideFromNarrow(narrow.data(), length, wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(n));
  return wide;
}

std::string ToNarrow(const std::u16string& wide) {
  const int length = static_cast<int>(wide.size());
  std::string narrow(
      static_cast<std::size_t>(platform::NarrowFromWide(wide.data(), length, nullptr, 0)), '\0');
  const int n =
      platform::NarrowFromWide(wide.data(), length, narrow.data(), static_cast<int>(narrow.size()));
  narrow.resize(static_cast<std::size_t>(n));
  return narrow;
}

#ifdef _WIN32

// The Windows build uses the system's code page, Windows-1252 under the
// tests' Wine prefix.
struct Mapping {
  unsigned char byte;
  char16_t unit;
};

// Both directions: the row 0x80-0x9F with its five undefined bytes, and
// ASCII and Latin-1 letters that are the same number in both.
constexpr Mapping kRoundTrips[] = {
    {0x41, u'A'},   {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160},
    {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x92, 0x2019}, {0x99, 0x2122},
    {0x9D, 0x009D}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
};

TEST(CodePage, MapsEachByteToItsCharacterAndBack) {
  for (const Mapping& m : kRoundTrips) {
    const std::string narrow(1, static_cast<char>(m.byte));
    EXPECT_EQ(ToWide(narrow), std::u16string(1, m.unit)) << "byte " << int{m.byte};
    EXPECT_EQ(ToNarrow(std::u16string(1, m.unit)), narrow) << "byte " << int{m.byte};
  }
}

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(ToNarrow(ToWide(all)), all);
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeTheDefaultCharacter) {
  EXPECT_EQ(ToNarrow(u"a\u4E2Db\u3042"), "a?b?");
  // One byte per UTF-16 unit: a surrogate pair and a lone surrogate alike.
  EXPECT_EQ(ToNarrow(u"\xD83D\xDE00|\xD800x"), "??|?x");
}

TEST(CodePage, SizeQueryCountsTheTerminatorOfAZeroTerminatedText) {
  EXPECT_EQ(platform::WideFromNarrow("caf\xE9", -1, nullptr, 0), 5);
  EXPECT_EQ(platform::NarrowFromWide(u"caf\u00E9", -1, nullptr, 0), 5);
  EXPECT_EQ(platform::WideFromNarrow("abc", 2, nullptr, 0), 2);
  EXPECT_EQ(platform::NarrowFromWide(u"abc", 2, nullptr, 0), 2);
}

#else

// Natively the code page is UTF-8.
struct Pair {
  const char* narrow;
  const char16_t* wide;
};

constexpr Pair kUtf8RoundTrips[] = {
    {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
    {"\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0", u"\u043A\u043D\u0438\u0433\u0430"},
    {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
    {"\xF0\x9F\x98\x80 x", u"\U0001F600 x"},
    {"\x01\x7F", u"\x01\x7F"},
};

TEST(CodePage, ConvertsUtf8BothWays) {
  for (const Pair& p : kUtf8RoundTrips) {
    EXPECT_EQ(ToWide(p.narrow), p.wide) << p.narrow;
    EXPECT_EQ(ToNarrow(p.wide), p.narrow) << p.narrow;
    EXPECT_TRUE(platform::IsUtf8(p.narrow)) << p.narrow;
  }
}

// Each byte that cannot start a valid sequence is one U+FFFD; what follows it
// is read afresh.
TEST(CodePage, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  constexpr Pair kMalformed[] = {
      {"caf\xE9", u"caf\uFFFD"},                          // Windows-1252, not UTF-8
      {"\x80x", u"\uFFFDx"},                              // a stray continuation byte
      {"\xE2\x82", u"\uFFFD\uFFFD"},                      // truncated
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // an overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xE2\x28\xA1", u"\uFFFD(\uFFFD"},
  };
  for (const Pair& p : kMalformed) {
    EXPECT_EQ(ToWide(p.narrow), p.wide) << p.narrow;
    EXPECT_FALSE(platform::IsUtf8(p.narrow)) << p.narrow;
  }
  // An unpaired surrogate has no UTF-8 either.
  EXPECT_EQ(ToNarrow(u"\xD800x\xDC00"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
}

TEST(CodePage, SizeQueryCountsTheUnitsOfTheOtherForm) {
  EXPECT_EQ(platform::WideFromNarrow("caf\xC3\xA9", -1, nullptr, 0), 5);
  EXPECT_EQ(platform::NarrowFromWide(u"caf\u00E9", -1, nullptr, 0), 6);
  EXPECT_EQ(platform::NarrowFromWide(u"\U0001F600", 2, nullptr, 0), 4);
  EXPECT_EQ(platform::WideFromNarrow("\xF0\x9F\x98\x80", 4, nullptr, 0), 2);
}

#endif

// "€uro" in the code page: one byte for the euro sign in Windows-1252, three
// in UTF-8.
#ifdef _WIN32
constexpr char kEuroNarrow[] = "\x80uro";
#else
constexpr char kEuroNarrow[] = "\xE2\x82\xACuro";
#endif

TEST(CodePage, ConvertsAZeroTerminatedTextWithItsTerminator) {
  char16_t wide[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
  ASSERT_EQ(platform::WideFromNarrow(kEuroNarrow, -1, wide, 6), 5);
  EXPECT_EQ(std::u16string(wide), u"\u20ACuro");

  constexpr int kBytes = sizeof kEuroNarrow;
  char narrow[8] = "xxxxxxx";
  EXPECT_EQ(platform::NarrowFromWide(u"\u20ACuro", -1, narrow, kBytes - 1), 0);
  ASSERT_EQ(platform::NarrowFromWide(u"\u20ACuro", -1, narrow, 8), kBytes);
  EXPECT_STREQ(narrow, kEuroNarrow);
}

TEST(CodePage, OutputTooSmallFails) {
  char16_t wide[2];
  EXPECT_EQ(platform::WideFromNarrow("abc", -1, wide, 2), 0);
  char narrow[2];
  EXPECT_EQ(platform::NarrowFromWide(u"abc", -1, narrow, 2), 0);
}

TEST(CodePage, EmptyInputConvertsNothing) {
  char narrow[4];
  char16_t wide[4];
  EXPECT_EQ(platform::NarrowFromWide(u"", 0, narrow, 4), 0);
  EXPECT_EQ(platform::WideFromNarrow("", 0, wide, 4), 0);
  // The empty zero-terminated text is its terminator.
  EXPECT_EQ(platform::WideFromNarrow("", -1, wide, 4), 1);
  EXPECT_EQ(wide[0], u'\0');
}

}  // namespace
