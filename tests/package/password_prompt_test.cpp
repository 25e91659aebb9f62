// The one scrubber of secrets: every byte a secret may have used is zero
// afterwards, and the holder is left empty.
#include "package/password_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

bool AllZero(const char* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

TEST(Scrub, WipesTheWholeBufferOfEveryKindOfHolder) {
  // Long enough to live on the heap, then shortened: the tail still held
  // secret bytes.
  std::string text(100, 's');
  text.resize(3);
  const char* bytes = text.data();
  const std::size_t capacity = text.capacity();
  Scrub(text);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(AllZero(bytes, capacity));

  std::u16string wide(50, u's');
  const char16_t* units = wide.data();
  const std::size_t unitCapacity = wide.capacity();
  Scrub(wide);
  EXPECT_TRUE(wide.empty());
  EXPECT_TRUE(std::all_of(units, units + unitCapacity, [](char16_t c) { return c == 0; }));

  NarrowBuffer buffer("secret");
  Scrub(buffer);
  EXPECT_TRUE(AllZero(buffer.Text(), static_cast<std::size_t>(buffer.Capacity())));
  EXPECT_STREQ(buffer.Text(), "");
}

}  // namespace
