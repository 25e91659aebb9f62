#include "tools/ambrel/percent.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(DecodePercentEscapes(std::string_view("%00x", 4)), std::string("\0x", 2));
}

TEST(PercentEscapes, EncodeWhatTheCallerDoesNotKeepAndDecodeBack) {
  const auto unreserved = [](unsigned char byte) { return IsUnreservedByte(byte); };
  EXPECT_EQ(PercentEncode("a b/c~%\xE9", unreserved), "a%20b%2Fc~%25%E9");
  EXPECT_EQ(PercentEncode("", unreserved), "");
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte.push_back(static_cast<char>(byte));
  const std::string encoded = PercentEncode(everyByte, unreserved);
  EXPECT_EQ(encoded.size(), 66 + 190 * 3u);  // 66 unreserved bytes stand as they are
  EXPECT_EQ(DecodePercentEscapes(encoded), everyByte);
}

}  // namespace
