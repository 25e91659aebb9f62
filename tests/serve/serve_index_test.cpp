// What `ambrel serve` tells a user: the index's line for each package (its
// title as text, a lock mark for a password package with nothing of it read,
// its size), the links an error answer offers to go on from, and a port that
// another program holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/unique.h"
#include "tests/serve/serve_process.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Tests look for this mark inside one package's line, as LineOf returns it, so a lock on another
// package's line can't satisfy or break a check.
constexpr char kLockMark[] = "class=\"lock\"";

// The index's line (its <li>) for `package`, or "".
std::string LineOf(const std::string& index, const std::string& package) {
  // The slashes and the closing quote are part of the search text, so the name must match whole.
  // It goes in unescaped, which suits names that need no escaping in a URL or in HTML.
  const std::string start = "<li><a href=\"/" + package + "/\">";
  const std::size_t at = index.find(start);
  if (at == std::string::npos) return {};
  return index.substr(at, index.find("</li>", at) - at);
}

std::string SizeMark(const fs::path& file) {
  return "title=\"" + std::to_string(fs::file_size(file)) + " bytes\"";
}

// `page` without the paragraph of links the server adds to an error answer.
std::string WithoutWayBack(std::string page) {
  const std::size_t at = page.find("<p id=\"way-back\">");
  // The 5 is the length of the closing tag with its newline, so the page closes up exactly as it
  // was before the paragraph went in.
  if (at != std::string::npos) page.erase(at, page.find("</p>\n", at) + 5 - at);
  return page;
}

// Returns the value as it stands between the quotes, or "" when the page has no such field.
std::string FormTokenIn(const std::string& page) {
  std::smatch match;
  if (!std::regex_search(page, match, std::regex("name=\"form_token\" value=\"([^\"]*)\""))) {
    return {};
  }
  return match.str(1);
}

// One server and one set of packages serve the whole suite. Each test opens its own session, so a
// password given in one test doesn't unlock the package for another.
class ServeIndexTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    scratch_ = std::make_unique<TempDir>();
    const fs::path& root = root_->Path();
    // The title is already escaped in the page. The test expects the same entities in the index,
    // which holds only if the title is decoded once and escaped once; escaping twice would give
    // &amp;lt;.
    WriteServedPackage(root / "tides.amb", u"index.htm",
                       {{u"index.htm",
                         "<html><head><title>Tides &lt;script&gt;alert(1)&lt;/script&gt; &amp; "
                         "currents</title></head><body><p>tide tables</p></body></html>"}});
    WriteServedPackage(root / "raw.amb", u"index.htm",
                       {{u"index.htm", "<title><script>alert(2)</script> raw</title><p>x</p>"}});
    WriteServedPackage(root / "long.amb", u"index.htm",
                       {{u"index.htm", "<title>" + std::string(2000, 'w') + "</title>"}});
    // The spaces in this password make the form post below depend on their encoding as plus signs.
    WriteServedPackage(root / "locked.amb", u"index.htm",
                       {{u"index.htm", "<title>Secret harbour charts</title><p>inside</p>"}},
                       u"tide pool 42");
    WriteServedPackage(root / "plain.amb", u"index.htm", {{u"index.htm", "<p>no title</p>"}});
    root_->WriteFile("broken.amb", Bytes("not a compound file"));
    // The server starts last, when every file it is to list is in place.
    server_ = std::make_unique<ServeProcess>(root, scratch_->Path());
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it has stopped before the folders it reads and logs to are
    // removed.
    server_.reset();
    scratch_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->Started()) << (server_ ? server_->Output() : "no server");
  }

  static std::string Index(Browsing& browsing) {
    // The result is the whole answer, headers included, since the tests only search it for
    // fragments.
    const std::string answer = browsing.Raw("GET", "/");
    EXPECT_EQ(StatusOf(answer), 200);
    return answer;
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::unique_ptr<TempDir> scratch_;
  static inline std::unique_ptr<ServeProcess> server_;
};

TEST_F(ServeIndexTest, EachPackageShowsItsTitleAsTextAndItsSize) {
  Browsing browsing(server_->Port(), server_->OpenSession());
  const std::string index = Index(browsing);

  const std::string tides = LineOf(index, "tides.amb");
  EXPECT_NE(tides.find("Tides &lt;script&gt;alert(1)&lt;/script&gt; &amp; currents"),
            std::string::npos)
      << tides;
  // A title that holds markup is shown as its characters, never run.
  const std::string raw = LineOf(index, "raw.amb");
  EXPECT_NE(raw.find("&lt;script&gt;alert(2)&lt;/script&gt; raw"), std::string::npos) << raw;
  // This looks through the whole index, not one line, so an unescaped title is caught wherever it
  // appears.
  EXPECT_EQ(index.find("<script>alert("), std::string::npos);

  // A title of any length takes a bounded part of the line.
  const std::string longTitle = LineOf(index, "long.amb");
  // The three bytes are the UTF-8 form of the ellipsis, which must follow directly on the part of
  // the title that was kept.
  EXPECT_NE(longTitle.find("www\xE2\x80\xA6"), std::string::npos) << longTitle;
  // The 400 bytes cover the link, the title and the size together, against a title of 2000
  // characters.
  EXPECT_LT(longTitle.size(), 400u);

  // A page without a title, and a file that is no package, keep a plain line.
  for (const char* name : {"plain.amb", "broken.amb"}) {
    const std::string line = LineOf(index, name);
    EXPECT_EQ(line.find("class=\"title\""), std::string::npos) << line;
    EXPECT_EQ(line.find(kLockMark), std::string::npos) << line;
  }
  for (const char* name : {"tides.amb", "raw.amb", "long.amb", "locked.amb", "broken.amb"}) {
    // The locked package is in this list too: its size comes from the file system and needs no
    // password. LineOf gives "" for a package that isn't listed, so this check also proves that
    // the line exists.
    EXPECT_NE(LineOf(index, name).find(SizeMark(root_->Path() / name)), std::string::npos) << name;
  }
  // The text written to broken.amb, "not a compound file", is 19 characters long.
  EXPECT_NE(LineOf(index, "broken.amb").find(">19 bytes<"), std::string::npos);
}

TEST_F(ServeIndexTest, APasswordPackageShowsItsTitleOnlyToTheSessionThatGaveThePassword) {
  Browsing browsing(server_->Port(), server_->OpenSession());
  // This has to be read before the password is posted, because the same session is used again
  // afterwards.
  const std::string before = LineOf(Index(browsing), "locked.amb");
  EXPECT_NE(before.find(kLockMark), std::string::npos) << before;
  EXPECT_EQ(before.find("harbour"), std::string::npos) << before;

  // The password, given through the document's form as a browser gives it.
  const auto origin = browsing.Enter("/locked.amb/");
  ASSERT_TRUE(origin);
  // The form is fetched and posted with the same host and cookie, so the token in it goes back to
  // the session it was made for.
  const std::string headers = "Host: " + origin->first + "\r\nCookie: " + origin->second + "\r\n";
  const std::string form = RawExchange(
      server_->Port(), "GET /locked.amb/ HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
  // In form encoding a space is sent as a plus sign, so this is the password "tide pool 42".
  const std::string fields = "form_token=" + FormTokenIn(form) + "&password=tide+pool+42";
  const std::string posted =
      RawExchange(server_->Port(),
                  "POST /locked.amb/ HTTP/1.1\r\n" + headers + "Origin: http://" + origin->first +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " +
                      std::to_string(fields.size()) + "\r\nConnection: close\r\n\r\n" + fields);
  ASSERT_EQ(StatusOf(posted), 303) << posted;

  // The same Browsing sends the same index cookie, so the index must now know that this session
  // gave the password at the document's host.
  const std::string after = LineOf(Index(browsing), "locked.amb");
  EXPECT_EQ(after.find(kLockMark), std::string::npos) << after;
  EXPECT_NE(after.find("Secret harbour charts"), std::string::npos) << after;

  // A second OpenSession stands for another browser: the first one's password must change nothing
  // in what it sees.
  Browsing other(server_->Port(), server_->OpenSession());
  const std::string others = LineOf(Index(other), "locked.amb");
  EXPECT_NE(others.find(kLockMark), std::string::npos) << others;
  EXPECT_EQ(others.find("harbour"), std::string::npos) << others;
}

TEST_F(ServeIndexTest, ErrorAnswersLinkToThePackagesStartPageAndTheIndex) {
  Browsing browsing(server_->Port(), server_->OpenSession());
  // The link is absolute because a package's error page is answered at the document's own host,
  // where "/" alone would not lead to the index.
  const std::string indexLink =
      "id=\"index-page\" href=\"http://127.0.0.1:" + std::to_string(server_->Port()) + "/\"";
  struct Case {
    std::string target;
    int status;
    std::string startPage;  // "" for none
    unsigned handlerPage;   // the handler's page, kept whole around the links; 0 for none
  };
  // A missing file at the package's root and a file under a missing folder are both 404 but carry
  // different handler pages, 210 and 214. The last target names no package, so it has neither a
  // start link nor a handler page.
  const std::vector<Case> cases = {
      {"/tides.amb/missing.htm", 404, "/tides.amb/", 210},
      {"/tides.amb/nowhere/a.htm", 404, "/tides.amb/", 214},
      {"/broken.amb/index.htm", 500, "/broken.amb/", 206},
      {"/missing.txt", 404, "", 0},
  };
  for (const Case& c : cases) {
    const std::string answer = browsing.Raw("GET", c.target);
    EXPECT_EQ(StatusOf(answer), c.status) << c.target;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find(indexLink), std::string::npos) << c.target << body;
    const std::string startLink = "id=\"start-page\" href=\"" + c.startPage + "\"";
    EXPECT_EQ(body.find(startLink) != std::string::npos, !c.startPage.empty()) << c.target;
    // With no start page, the link searched for above has an empty href. This second check makes
    // sure that no start link of any other address is there.
    EXPECT_EQ(body.find("id=\"start-page\"") != std::string::npos, !c.startPage.empty())
        << c.target;
    if (c.handlerPage != 0) {
      const auto page = ErrorPageBytes(c.handlerPage);
      // Once the added paragraph is out, the body must equal the handler's page byte for byte.
      EXPECT_EQ(WithoutWayBack(body), std::string(page.begin(), page.end())) << c.target;
    }
  }
}

TEST(ServePortTest, APortHeldByAnotherProgramIsNamedWithTheWayOut) {
  // The holder lives to the end of the test, so the port stays taken while the server tries it.
  // SOCK_CLOEXEC keeps the spawned server from inheriting the socket.
  const platform::UniqueFd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one, and getsockname below
  // reads which.
  ASSERT_EQ(bind(holder.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder.Get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  TempDir root;
  TempDir scratch;
  ServeProcess server(root.Path(), scratch.Path(), port);
  EXPECT_FALSE(server.Started());
  // Stop still collects the exit code of a child that has already ended. Calling it before Log
  // also means that the server has finished writing.
  EXPECT_EQ(server.Stop(), 1);
  EXPECT_NE(server.Log().find("port " + std::to_string(port) +
                              " is in use by another program; --port 0 picks a free one"),
            std::string::npos)
      << server.Log();
}

}  // namespace
