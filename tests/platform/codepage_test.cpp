#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string ToWide(const std::string& narrow) {
  std::u16string wide(narrow.size(), u'\0');
  const int n = platform::WideFromNarrow(narrow.data(), static_cast<int>(narrow.size()),
                                         wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(n));
  return wide;
}

std::string ToNarrow(const std::u16string& wide) {
  std::string narrow(wide.size(), '\0');
  const int n = platform::NarrowFromWide(wide.data(), static_cast<int>(wide.size()), narrow.data(),
                                         static_cast<int>(narrow.size()));
  narrow.resize(static_cast<std::size_t>(n));
  return narrow;
}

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

TEST(CodePage, ConvertsAZeroTerminatedTextWithItsTerminator) {
  char16_t wide[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
  ASSERT_EQ(platform::WideFromNarrow("\x80uro", -1, wide, 6), 5);
  EXPECT_EQ(std::u16string(wide), u"\u20ACuro");

  char narrow[6] = "xxxxx";
  ASSERT_EQ(platform::NarrowFromWide(u"\u20ACuro", -1, narrow, 6), 5);
  EXPECT_STREQ(narrow, "\x80uro");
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
