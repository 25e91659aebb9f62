/*
 * Checks percent decoding and encoding on their own and then against each other: text that is no
 * whole escape passes unchanged, a zero byte makes decoding give no value, and encoding leaves
 * only the bytes its predicate accepts.
 */
#include "tools/ambrel/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

TEST(PercentEscapes, DecodeOnlyWholeEscapes) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"caf%C3%A9", "caf\xC3\xA9"}, {"a%2fb%2Fc", "a/b/c"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"},           {"%%41", "%A"},         {"a+b", "a+b"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePercentEscapes(c.text), c.decoded) << c.text;
}

TEST(PercentEscapes, RefuseTextThatDecodesToAZeroByte) {
  // In "a%%00" the first '%' stands for itself and "%00" follows. The raw text needs its length,
  // 8, or it would end at the zero byte.
  for (std::string_view text :
       {std::string_view("%00x"), std::string_view("a%%00"), std::string_view("raw\0byte", 8)}) {
    EXPECT_EQ(DecodePercentEscapes(text), std::nullopt) << text;
  }
  EXPECT_EQ(DecodePercentEscapes("%100"),
            "\x10"
            "0");
}

TEST(PercentEscapes, EncodeWhatTheCallerDoesNotKeepAndDecodeBack) {
  const auto unreserved = [](unsigned char byte) { return IsUnreservedByte(byte); };
  EXPECT_EQ(PercentEncode("a b/c~%\xE9", unreserved), "a%20b%2Fc~%25%E9");
  EXPECT_EQ(PercentEncode("", unreserved), "");
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte.push_back(static_cast<char>(byte));
  const std::string encoded = PercentEncode(everyByte, unreserved);
  // Each other byte takes three characters, 636 in all.
  EXPECT_EQ(encoded.size(), 66 + 190 * 3u);  // 66 unreserved bytes stand as they are
  // Every byte but the zero byte, which no decoded text holds.
  EXPECT_EQ(DecodePercentEscapes(encoded.substr(3)), everyByte.substr(1));
}

}  // namespace
