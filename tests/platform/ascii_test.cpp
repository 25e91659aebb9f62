#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Only A-Z and a-z change: the neighbours of the letter ranges, digits and
// every unit past ASCII (Latin-1 letters included, in 8 and 16 bits) stay.
TEST(AsciiTest, FoldsTheAsciiLettersAlone) {
  const struct {
    char16_t unit;
    char16_t lower;
    char16_t upper;
  } cases[] = {
      {u'A', u'a', u'A'},       {u'Z', u'z', u'Z'}, {u'a', u'a', u'A'}, {u'z', u'z', u'Z'},
      {u'@', u'@', u'@'},       {u'[', u'[', u'['}, {u'`', u'`', u'`'}, {u'{', u'{', u'{'},
      {u'0', u'0', u'0'},       {0xC9, 0xC9, 0xC9}, {0xE9, 0xE9, 0xE9}, {0x0141, 0x0141, 0x0141},
      {0xFF21, 0xFF21, 0xFF21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.unit));
    EXPECT_EQ(AsciiLower(c.unit), c.lower);
    EXPECT_EQ(AsciiUpper(c.unit), c.upper);
    if (c.unit < 0x100) {
      const char narrow = static_cast<char>(c.unit);
      EXPECT_EQ(AsciiLower(narrow), static_cast<char>(c.lower));
      EXPECT_EQ(AsciiUpper(narrow), static_cast<char>(c.upper));
    }
  }
}

TEST(AsciiTest, ComparesWithAsciiLettersFolded) {
  EXPECT_TRUE(AsciiEqualFolded("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(AsciiEqualFolded("\xC9t\xE9", "\xE9T\xC9"));
  EXPECT_FALSE(AsciiEqualFolded("abc", "abcd"));
  EXPECT_TRUE(AsciiEqualFolded(u"Index.HTM", u"index.htm"));
  EXPECT_FALSE(AsciiEqualFolded(u"\u00C9", u"\u00E9"));
  // '_' sorts after the capitals but before them folded to lower case.
  EXPECT_TRUE(AsciiLessFolded(u"_", u"B"));
  EXPECT_FALSE(AsciiLessFolded(u"B", u"_"));
  EXPECT_TRUE(AsciiLessFolded(u"a", u"B"));
  EXPECT_TRUE(AsciiLessFolded(u"ab", u"ABC"));
  EXPECT_FALSE(AsciiLessFolded(u"ABC", u"abc"));
  EXPECT_FALSE(AsciiLessFolded(u"abc", u"ABC"));
  EXPECT_TRUE(AsciiLessFolded(u"z", u"\u00E9"));
}

}  // namespace
