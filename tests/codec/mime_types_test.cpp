/*
 * Checks the lookup from file extension to MIME type at two levels: MimeTypeForExtension, which
 * answers from MimeTypeTable alone, and ReportedMimeType, which outside Windows can also answer
 * for extensions without a row. The early tests pin known rows and show that a miss is an empty
 * text, not null. The later ones compare the two levels and then walk the table itself. Its size,
 * key form and row order are fixed there, so a new row means changing the expected count and
 * keeping its place in the order.
 */
#include "codec/mime_types.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

namespace {

TEST(MimeTypes, LooksUpExtensionsWithoutRegardToLetterCase) {
  struct Case {
    const char16_t* extension;
    const char16_t* mimeType;
  };
  const Case cases[] = {
      {u"htm", u"text/html"},
      {u"html", u"text/html"},
      {u"asp", u"text/html"},
      {u"stm", u"text/html"},
      {u"HTML", u"text/html"},
      {u"Stm", u"text/html"},
      {u"JPG", u"image/jpeg"},
      {u"*", u"application/octet-stream"},
      {u"bin", u"application/octet-stream"},
      {u"class", u"application/octet-stream"},
      {u"lzh", u"application/octet-stream"},
      {u"spl", u"application/futuresplash"},
      {u"pko", u"application/ynd.ms-pkipko"},
      {u"jfif", u"image/pipeg"},
      {u"mp3", u"audio/mpeg"},
      {u"mp2", u"video/mpeg"},
      {u"mpv2", u"video/mpeg"},
      {u"323", u"text/h323"},
      {u"sv4cpio", u"application/x-sv4cpio"},
      {u"swf", u"application/x-shockwave-flash"},
      {u"z", u"application/x-compress"},
      {u"Z", u"application/x-compress"},
  };
  for (const Case& c : cases) {
    // Wrapping the result in a string compares the texts, not the pointers. The failure message
    // narrows each unit to a char, which loses nothing for these ASCII keys.
    EXPECT_EQ(std::u16string(MimeTypeForExtension(c.extension)), c.mimeType)
        << std::string(c.extension, c.extension + std::char_traits<char16_t>::length(c.extension));
  }
}

TEST(MimeTypes, UnknownExtensionsGiveTheEmptyText) {
  // "*" is a key of its own, not a wildcard; only A-Z fold onto a-z.
  const char16_t* unknown[] = {u"", u"xyz", u"ht", u"htmx", u"**", u"h*", u"HT\u039C", u"\u00E9"};
  // The key ending in U+039C looks like "HTM" but ends in a Greek capital, so it must miss
  // although "htm" has a row. "ht" and "htmx" show that neither a shorter nor a longer key
  // matches.
  for (const char16_t* extension : unknown) {
    const char16_t* mimeType = MimeTypeForExtension(extension);
    ASSERT_NE(mimeType, nullptr);
    EXPECT_EQ(mimeType[0], u'\0');
  }
  ASSERT_NE(MimeTypeForExtension(nullptr), nullptr);
  EXPECT_EQ(MimeTypeForExtension(nullptr)[0], u'\0');
}

// Types that current pages need and the built-in table lacks come from the
// system natively; the Windows build reports the built-in table alone, and
// where the table has a row it wins everywhere.
TEST(MimeTypes, ReportedTypesTakeWhatTheTableLacksFromTheSystem) {
  const struct {
    const char16_t* extension;
    const char16_t* mimeType;
  } lacking[] = {
      {u"png", u"image/png"},         {u"PNG", u"image/png"},         {u"svg", u"image/svg+xml"},
      {u"json", u"application/json"}, {u"woff", u"font/woff"},        {u"woff2", u"font/woff2"},
      {u"mp4", u"video/mp4"},         {u"webm", u"video/webm"},       {u"webp", u"image/webp"},
      {u"mjs", u"text/javascript"},   {u"wasm", u"application/wasm"},
  };
  for (const auto& c : lacking) {
    // Holds the premise of each case: if the table gained a row for this extension, that row would
    // win and the system's answer would go untested.
    ASSERT_EQ(MimeTypeForExtension(c.extension)[0], u'\0');
#ifdef _WIN32
    EXPECT_EQ(std::u16string(ReportedMimeType(c.extension)), u"");
#else
    EXPECT_EQ(std::u16string(ReportedMimeType(c.extension)), c.mimeType)
        << std::string(c.extension, c.extension + std::char_traits<char16_t>::length(c.extension));
#endif
  }
  for (const MimeTypeRow& row : MimeTypeTable)
    EXPECT_EQ(std::u16string(ReportedMimeType(row.extension)), row.mimeType);
  EXPECT_EQ(ReportedMimeType(u"no-such-extension")[0], u'\0');
  EXPECT_EQ(ReportedMimeType(nullptr)[0], u'\0');
}

TEST(MimeTypes, TableHasUniqueLowerCaseKeysCommonTypesFirst) {
  ASSERT_EQ(std::size(MimeTypeTable), 190u);
  const char16_t* firstKeys[] = {u"htm", u"html", u"asp", u"jpe", u"jpeg", u"jpg",
                                 u"gif", u"wav",  u"xml", u"txt", u"xsl",  u"*"};
  for (std::size_t i = 0; i < std::size(firstKeys); ++i) {
    EXPECT_EQ(std::u16string(MimeTypeTable[i].extension), firstKeys[i]) << i;
  }
  std::set<std::u16string> keys;
  for (std::size_t i = 0; i < std::size(MimeTypeTable); ++i) {
    const std::u16string key = MimeTypeTable[i].extension;
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key at row " << i;
    for (char16_t unit : key) EXPECT_FALSE(unit >= u'A' && unit <= u'Z') << "row " << i;
    // The 12 leading rows, 0 to 11, stand outside the sort order. Row 12 opens the sorted part and
    // has no sorted row before it, so the first comparison is row 13 against row 12.
    if (i > std::size(firstKeys)) {
      EXPECT_LT(std::u16string(MimeTypeTable[i - 1].extension), key) << "row " << i;
    }
  }
}

}  // namespace
