// The server's bounded tables: least recently used first out, a use being a
// Find or a Put, never a Peek; entries that the owner spares are passed over
// while any other can go.
#include "tools/ambrel/serve/bounded_lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Table = BoundedLru<std::string, int>;

std::vector<std::string> Keys(const Table& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.push_back(key);
  return keys;
}

TEST(BoundedLru, EvictsTheLeastRecentlyUsedAndOnlyFindAndPutCountAsUse) {
  Table table(3);
  table.Put("a", 1);
  table.Put("b", 2);
  table.Put("c", 3);
  ASSERT_NE(table.Find("a"), nullptr);  // a is now the most recent
  ASSERT_NE(table.Peek("b"), nullptr);  // b stays the least recent
  table.Put("d", 4);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"d", "a", "c"}));
  // A Put of a key it holds replaces the value and pushes nothing out.
  table.Put("c", 30);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"c", "d", "a"}));
  EXPECT_EQ(*table.Peek("c"), 30);
  table.Put("e", 5);
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"e", "c", "d"}));
  EXPECT_EQ(table.Find("a"), nullptr);
}

TEST(BoundedLru, PassesOverSparedEntriesUnlessEveryOneIsSpared) {
  Table table(3);
  table.Put("a", 1);
  table.Put("b", 2);
  table.Put("c", 3);
  const auto sparesOdd = [](int value) { return value % 2 == 1; };
  table.Put("d", 4, sparesOdd);  // a (odd) is spared: b goes
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"d", "c", "a"}));
  table.Put("e", 6, [](int) { return true; });  // all spared: the bound still holds
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"e", "d", "c"}));
}

TEST(BoundedLru, ErasesByKeyAndByPredicateAndKeepsAtLeastOne) {
  Table table(4);
  for (int i = 0; i < 4; ++i) table.Put(std::to_string(i), i);
  EXPECT_TRUE(table.Erase(std::string_view("1")));
  EXPECT_FALSE(table.Erase("1"));
  table.EraseIf([](const std::string&, int value) { return value >= 2; });
  EXPECT_EQ(Keys(table), (std::vector<std::string>{"0"}));
  // The index follows the erasures: new keys fill the room they left.
  for (int i = 4; i < 7; ++i) table.Put(std::to_string(i), i);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_NE(table.Find("0"), nullptr);

  BoundedLru<std::string, int> none(0);
  none.Put("x", 1);
  none.Put("y", 2);
  EXPECT_EQ(none.size(), 1u);
  EXPECT_TRUE(none.Contains("y"));
}

}  // namespace
