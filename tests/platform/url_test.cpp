#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Row {
  std::string url;
  std::string canonical;
  DWORD length;  // what the call reports: the canonical length, but see the empty URL
};

Row Same(const std::string& url) { return {url, url, static_cast<DWORD>(url.size())}; }
Row Becomes(const std::string& url, const std::string& canonical) {
  return {url, canonical, static_cast<DWORD>(canonical.size())};
}

// Measured on the Windows internet layer, each with a buffer of the URL's
// length + 101 bytes, as the request path first calls it.
std::vector<Row> ReferenceRows() {
  const std::string longName(3000, 'a');
  const std::string hugeName(100000, 'a');
  return {
      Becomes("ambrel://C:/my%20docs/book.amb/a.htm?ambpswd=x%26y",
              "ambrel://C:/my docs/book.amb/a.htm?ambpswd=x&y"),
      Same("ambrel://C:/docs/book.amb/index.htm"),
      Same("AMBREL://C:/Docs/Book.AMB/Index.HTM"),
      Becomes("ambrel://C:/docs/../other/book.amb/./a.htm", "ambrel://C:/other/book.amb/a.htm"),
      Becomes("ambrel://C:/docs/book.amb/sub/../a.htm", "ambrel://C:/docs/book.amb/a.htm"),
      Becomes("ambrel://C:/a/./b/.././c.amb/x.htm", "ambrel://C:/a/c.amb/x.htm"),
      Same("ambrel://C:\\docs\\book.amb\\a.htm"),
      Same("ambrel://C:/docs\\sub/book.amb/a.htm"),
      Becomes("ambrel://Z%3A/tmp/x.amb/a.htm", "ambrel://Z:/tmp/x.amb/a.htm"),
      Same("ambrel://Z:0/tmp/x.amb/a.htm"),
      Becomes("ambrel://C:/docs/book.amb/a%2Fb.htm", "ambrel://C:/docs/book.amb/a/b.htm"),
      Becomes("ambrel://C:/d/b.amb/a.htm?ambpswd=p%3Dq&x=1",
              "ambrel://C:/d/b.amb/a.htm?ambpswd=p=q&x=1"),
      Becomes("ambrel://C:/d/b.amb/a.htm?ambpswd=a+b%2Bc",
              "ambrel://C:/d/b.amb/a.htm?ambpswd=a+b+c"),
      Same("ambrel://C:/d/b.amb/%zz%4.htm"),
      Becomes("ambrel://C:/d/caf%E9.amb/a.htm",
              "ambrel://C:/d/caf\xE9"
              ".amb/a.htm"),
      Becomes("ambrel://C:/d/b.amb/a.htm#frag%20x", "ambrel://C:/d/b.amb/a.htm#frag x"),
      Same("ambrel://C:/d/b.amb/a b.htm"),
      Becomes("ambrel://C:/d/b.amb/a%00b.htm", "ambrel://C:/d/b.amb/a"),
      Same("ambrel:C:/docs/book.amb"),
      Same("ambrel://"),
      Becomes("ambrel://blank", "ambrel://blank/"),
      Same("jxp://C:/docs/book.jxp/"),
      Same("foo"),
      Becomes("C:/docs/book.amb/a.htm", "file://C:\\docs\\book.amb\\a.htm"),
      // The empty URL succeeds with an empty text and leaves the length at
      // the buffer's size.
      {"", "", 101},
      Becomes("ambrel://C:/" + longName + "%20.amb/x.htm",
              "ambrel://C:/" + longName + " .amb/x.htm"),
      Same("ambrel://C:/" + hugeName + ".amb/x.htm"),
      Same("ambrel://C:/d/b.amb/a.htm?"),
      Becomes("ambrel://C:/../../x.amb/a.htm", "ambrel://C:/x.amb/a.htm"),
      Becomes("ambrel://C:/d/b.amb/a.htm/..", "ambrel://C:/d/b.amb/"),
      Becomes("ambrel://C:/d/b.amb/x/./", "ambrel://C:/d/b.amb/x/"),
      Same("ambrel://C:/d//b.amb//a.htm"),
      Becomes("ambrel://C:/d/b.amb/a.htm?ambpswd=%2E%2E%2F",
              "ambrel://C:/d/b.amb/a.htm?ambpswd=../"),
      Becomes("ambrel://C:/d/%2E%2E/b.amb/a.htm", "ambrel://C:/d/../b.amb/a.htm"),
      Becomes("ambrel://C:/d/b.amb/%41%62%63.htm", "ambrel://C:/d/b.amb/Abc.htm"),
  };
}

// Also measured on the Windows layer: the rules behind the reference rows,
// each shown at the edge where it stops.
std::vector<Row> RuleRows() {
  return {
      // Escapes are decoded once, after the segment rules; a '%' without two
      // hex digits stays.
      Becomes("ambrel://C:/d/%2541.htm", "ambrel://C:/d/%41.htm"),
      Becomes("ambrel://C:/%%41", "ambrel://C:/%A"),
      Same("ambrel://C:/a%2"),
      Same("ambrel://C:/a%"),
      Becomes("ambrel://C:/x/.%2e/y", "ambrel://C:/x/../y"),
      Becomes("ambrel://C%00:/d", "ambrel://C"),
      Becomes("ambrel://C:/d/b.amb/a.htm?ambpswd=%00x", "ambrel://C:/d/b.amb/a.htm?ambpswd="),
      // Backslashes separate segments too, and the query is part of the path.
      Becomes("ambrel://C:\\d\\..\\x", "ambrel://C:\\x"),
      Becomes("ambrel://C:/d/..\\b.amb", "ambrel://C:/b.amb"),
      Becomes("ambrel://C:/x/y\\..", "ambrel://C:/x/"),
      Becomes("ambrel://C:/d/b.amb/a.htm?x=/../y", "ambrel://C:/d/b.amb/y"),
      Becomes("ambrel://C:/d//../b.amb", "ambrel://C:/d/b.amb"),
      // The first segment always stays; a '.' at the very end stays.
      Same("ambrel://C:/./x"),
      Same("ambrel://C:/../c"),
      Same("ambrel://C:/.."),
      Becomes("ambrel://C:/./../x", "ambrel://C:/x"),
      Becomes("ambrel://C:/.././x", "ambrel://C:/../x"),
      Same("ambrel://C:/d/."),
      Becomes("ambrel://C:/x/./.", "ambrel://C:/x/."),
      Becomes("ambrel://C:/x/y/./..", "ambrel://C:/x/"),
      Same("ambrel://C:/d/.../b.amb"),
      // The host is letters, digits, '.', ':' and '-'; a host that ends the
      // text gets its '/'; any other end of the host, or no host, leaves the
      // rest alone.
      Becomes("ambrel://a-b.c:1/x/../y", "ambrel://a-b.c:1/y"),
      Same("ambrel://a_b/x/../y"),
      Becomes("ambrel://BLANK", "ambrel://BLANK/"),
      Becomes("ambrel://C:", "ambrel://C:/"),
      Same("ambrel://blank?x/../y"),
      Becomes("ambrel://blank%2Fx", "ambrel://blank/x"),
      Same("ambrel:///C:/d/../b.amb"),
      // A scheme is letters only; without "//" a path may follow the ':'.
      Same("ab1://c/../d"),
      Becomes("ambrel:C:/my%20docs/book.amb", "ambrel:C:/my docs/book.amb"),
      Becomes("ambrel:/a/../b", "ambrel:/b"),
      Same("ambrel:a/../b"),
      Becomes("foo%20bar", "foo bar"),
      // A drive path: slashes become backslashes, segments are not touched.
      Becomes("C:/my%20docs/../x/book.amb", "file://C:\\my docs\\..\\x\\book.amb"),
      Becomes("C:/a%2Fb", "file://C:\\a/b"),
      Becomes("C:", "file://C:"),
  };
}

constexpr char kUntouched = '#';

void ExpectCanonical(const Row& row) {
  const DWORD capacity = static_cast<DWORD>(row.url.size() + 101);
  std::string buffer(capacity, kUntouched);
  const platform::CanonicalizeResult result =
      platform::CanonicalizeUrl(row.url.c_str(), buffer.data(), capacity);
  const std::string shown = row.url.substr(0, 60);
  ASSERT_TRUE(result.ok) << shown;
  EXPECT_EQ(result.lastError, 0u) << shown;
  EXPECT_EQ(result.length, row.length) << shown;
  // The text and its terminator are written, nothing after them.
  EXPECT_EQ(buffer.substr(0, row.canonical.size()), row.canonical) << shown;
  EXPECT_EQ(buffer[row.canonical.size()], '\0') << shown;
  EXPECT_EQ(buffer.find_first_not_of(kUntouched, row.canonical.size() + 1), std::string::npos)
      << shown;
}

TEST(CanonicalizeUrl, GivesTheMeasuredResultForEveryReferenceUrl) {
  for (const Row& row : ReferenceRows()) ExpectCanonical(row);
}

TEST(CanonicalizeUrl, FollowsTheMeasuredRulesAtTheirEdges) {
  for (const Row& row : RuleRows()) ExpectCanonical(row);
}

constexpr char kEscapedUrl[] = "ambrel://C:/my%20docs/book.amb/a.htm?ambpswd=x%26y";
constexpr char kCanonicalUrl[] = "ambrel://C:/my docs/book.amb/a.htm?ambpswd=x&y";  // 46 characters

struct BufferCase {
  const char* url;
  DWORD capacity;
  bool ok;
  DWORD lastError;
  DWORD length;
};

TEST(CanonicalizeUrl, ATooSmallBufferIsLeftAloneAndTheSizeNeededReported) {
  const BufferCase cases[] = {
      {kEscapedUrl, 1, false, ERROR_INSUFFICIENT_BUFFER, 47},
      {kEscapedUrl, 10, false, ERROR_INSUFFICIENT_BUFFER, 47},
      {kEscapedUrl, 46, false, ERROR_INSUFFICIENT_BUFFER, 47},
      {kEscapedUrl, 47, true, 0, 46},
      {kEscapedUrl, 48, true, 0, 46},
      // The size needed is that of the text that %00 ends.
      {"ambrel://C:/d/b.amb/a%00b.htm", 21, false, ERROR_INSUFFICIENT_BUFFER, 22},
      {"ambrel://C:/d/b.amb/a%00b.htm", 22, true, 0, 21},
      {"ambrel://blank", 15, false, ERROR_INSUFFICIENT_BUFFER, 16},
      {"", 1, true, 0, 1},
  };
  for (const BufferCase& c : cases) {
    std::string buffer(64, kUntouched);
    const platform::CanonicalizeResult result =
        platform::CanonicalizeUrl(c.url, buffer.data(), c.capacity);
    EXPECT_EQ(result.ok, c.ok) << c.url << " in " << c.capacity;
    EXPECT_EQ(result.lastError, c.lastError) << c.url << " in " << c.capacity;
    EXPECT_EQ(result.length, c.length) << c.url << " in " << c.capacity;
    if (!c.ok) {
      EXPECT_EQ(buffer, std::string(64, kUntouched)) << c.url << " in " << c.capacity;
    }
  }
  std::string buffer(64, kUntouched);
  platform::CanonicalizeUrl(kEscapedUrl, buffer.data(), 47);
  EXPECT_STREQ(buffer.c_str(), kCanonicalUrl);
}

TEST(CanonicalizeUrl, RefusesAMissingUrlOrBufferAndAnEmptyBuffer) {
  struct Refusal {
    const char* url;
    bool withBuffer;
    DWORD capacity;
  };
  const Refusal refusals[] = {
      {kEscapedUrl, true, 0}, {kEscapedUrl, false, 0}, {kEscapedUrl, false, 100},
      {nullptr, true, 10},    {nullptr, true, 0},      {"", true, 0},
  };
  for (const Refusal& r : refusals) {
    std::string buffer(64, kUntouched);
    const platform::CanonicalizeResult result =
        platform::CanonicalizeUrl(r.url, r.withBuffer ? buffer.data() : nullptr, r.capacity);
    const std::string shown = std::string(r.url ? r.url : "(null)") + " in " +
                              std::to_string(r.capacity) + (r.withBuffer ? "" : " (no buffer)");
    EXPECT_FALSE(result.ok) << shown;
    EXPECT_EQ(result.lastError, ERROR_INVALID_PARAMETER) << shown;
    EXPECT_EQ(result.length, r.capacity) << shown;
    EXPECT_EQ(buffer, std::string(64, kUntouched)) << shown;
  }
}

}  // namespace
