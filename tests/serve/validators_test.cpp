// The validators' text, in process: dates as HTTP writes them, for every
// kind of day, and entity tags that name the file's version and the entry.
#include "tools/ambrel/serve/validators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>

namespace {

// The same date as the C library writes it.
std::string LibraryDate(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

TEST(ValidatorsTest, DatesAreWrittenAsHttpWritesThem) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(HttpDate(seconds), text) << seconds;
  // Any moment from 1900 to 2400 as the C library has it.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> moments(-2208988800, 13569465600);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t seconds = moments(random);
    ASSERT_EQ(HttpDate(seconds), LibraryDate(seconds)) << seconds;
  }
}

TEST(ValidatorsTest, AnEntityTagNamesTheFilesVersionAndTheEntry) {
  const platform::FileIdentity identity{
      .device = 0xfe00, .inode = 0xb0c4d8, .size = 0x1200, .modifiedNanoseconds = -2};
  const std::string tag = EntityTag(identity, "/guide.amb/index.htm");
  EXPECT_EQ(tag.rfind("\"fe00-b0c4d8-1200-fffffffffffffffe-", 0), 0u) << tag;
  EXPECT_EQ(tag.back(), '"');
  EXPECT_NE(EntityTag(identity, "/guide.amb/other.htm"), tag);
  platform::FileIdentity changed = identity;
  changed.modifiedNanoseconds = 0;
  EXPECT_EQ(EntityTag(changed, "/guide.amb/index.htm").rfind("\"fe00-b0c4d8-1200-0-", 0), 0u);
}

}  // namespace
