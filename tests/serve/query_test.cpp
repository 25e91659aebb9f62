// The one splitter of queries, forms and Cookie headers, and form decoding:
// what each reader takes from the same pairs, and a zero byte refused.
#include "tools/ambrel/serve/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/ambrel/serve/session.h"

namespace {

// Lookup is case-sensitive and the last duplicate wins. A bare key counts as having no value,
// unlike "a=", which gives an empty one; only the first "=" splits, so "a=b=c" yields "b=c".
TEST(Query, ReadsTheLastValueOfAKeyAsSent) {
  const struct {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"a=1&b=2", "b", "2"},        {"a=1&a=2", "a", "2"},      {"a=&b", "a", ""},
      {"a&b=2", "a", std::nullopt}, {"A=1", "a", std::nullopt}, {"&&a=x%20y&&", "a", "x%20y"},
      {"a=b=c", "a", "b=c"},        {"", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.value) << c.query;
  // Unlike QueryValue, this ignores case and accepts a bare key, but a match in value position
  // does not count.
  EXPECT_TRUE(HasQueryKey("x=1&AmbPswd", kQueryPasswordKey));
  EXPECT_FALSE(HasQueryKey("x=ambpswd", kQueryPasswordKey));
}

TEST(Query, DropsTheNamedKeysInAnyCaseAndKeepsTheRestAsSent) {
  // The empty piece between "&&" goes too, while bare "b" and empty "c=" keep their form.
  EXPECT_EQ(QueryWithout("token=t&a=1&TOKEN=u&b&c=&&ambpswd=p", {"token", kQueryPasswordKey}),
            "a=1&b&c=");
  EXPECT_EQ(QueryWithout("token=t", {"token"}), "");
}

TEST(Query, CookiesAreSplitAtSemicolonsWithTheirLeadingBlanksGone) {
  // Bare "s" is skipped, and "ns" does not match by its ending.
  EXPECT_EQ(CookieValues("a=1; s=x;s=y;  s=z=w; s; ns=q; =v", "s"),
            (std::vector<std::string>{"x", "y", "z=w"}));
  EXPECT_TRUE(CookieValues("", "s").empty());
}

TEST(Query, FormTextDecodesPlusAndEscapesAndRefusesAZeroByte) {
  // Plus becomes a blank before escapes are decoded, so %2B survives as a real plus.
  EXPECT_EQ(FormDecoded("a+b%2Bc%26"), "a b+c&");
  EXPECT_EQ(FormDecoded("a%00b"), std::nullopt);

  HttpRequest post;
  post.method = "POST";
  // %77 is "w", so both names decode to "password" and the later value wins.
  post.body = "password=old&pass%77ord=new+one&other";
  EXPECT_EQ(PostedField(post, "password"), "new one");
  EXPECT_EQ(PostedField(post, "other"), "");
  EXPECT_EQ(PostedField(post, "none"), std::nullopt);
  EXPECT_TRUE(FormDecodes(post));
  // One zero byte in a name, a value or an unrelated field fails the whole form.
  for (const char* body : {"password=a%00b", "pass%00word=a", "x=1&y=%00"}) {
    post.body = body;
    EXPECT_FALSE(FormDecodes(post)) << body;
  }
  HttpRequest get = post;
  get.method = "GET";
  EXPECT_EQ(PostedField(get, "x"), std::nullopt);
}

}  // namespace
