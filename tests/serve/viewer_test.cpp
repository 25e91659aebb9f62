// The bar above a served document: a browser's own visit to a package's HTML
// page gets the viewer, whose frame gets the page's bytes as they are; every
// other request (a fetch, a frame, a picture, a client without fetch
// metadata, a server run with --no-bar) gets the document itself, and the
// frame's marker opens no viewer around another origin's document. Errors
// and the password form show without the bar, and a page the frame will get
// is not decoded for the viewer: a password package's page is decoded once.
// And the index's line that names the packages still being indexed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/serve/serve_checks.h"
#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/serve/pages.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPage[] =
    "<html><head><title>Rock pools</title></head><body><p>anemones</p>"
    "<a href=\"crabs.htm\">crabs</a></body></html>";
constexpr char kGif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00";
// What a browser sends as it opens an address in its window, and as it
// loads a frame.
constexpr char kWindow[] =
    "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
constexpr char kFrame[] =
    "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n";
constexpr char kFetch[] =
    "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";

// A page long enough that reading it once shows in what the server reads.
std::string BigPage() {
  std::string page = "<title>Big</title>";
  for (int i = 0; page.size() < 128 * 1024; ++i) page += "<p>line " + std::to_string(i) + "</p>";
  return page;
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string FrameSource(const std::string& viewer) {
  std::smatch match;
  if (!std::regex_search(viewer, match,
                         std::regex("<iframe id=\"ambrel-document\"[^>]* src=\"([^\"]*)\""))) {
    return {};
  }
  return std::regex_replace(match.str(1), std::regex("&amp;"), "&");
}

class ViewerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    scratch_ = std::make_unique<TempDir>();
    for (const char* name : {"guide.amb", "other.amb", "q'&.amb"}) {
      WriteServedPackage(root_->Path() / name, u"index.htm",
                         {{u"index.htm", kPage},
                          {u"crabs.htm", "<title>Crabs</title><p>claws</p>"},
                          {u"pic.gif", std::string(kGif, sizeof kGif - 1)}});
    }
    WriteServedPackage(root_->Path() / "locked.amb", u"index.htm",
                       {{u"index.htm", kPage}, {u"big.htm", BigPage()}}, u"reef");
    server_ = std::make_unique<ServeProcess>(root_->Path(), scratch_->Path());
  }
  static void TearDownTestSuite() {
    server_.reset();
    scratch_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server_->Started()) << server_->Output();
    browsing_.emplace(server_->Port(), server_->OpenSession());
  }

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<TempDir> scratch_;
  static std::unique_ptr<ServeProcess> server_;
  std::optional<Browsing> browsing_;
};

std::unique_ptr<TempDir> ViewerTest::root_;
std::unique_ptr<TempDir> ViewerTest::scratch_;
std::unique_ptr<ServeProcess> ViewerTest::server_;

TEST_F(ViewerTest, AWindowGetsTheViewerAndItsFrameTheDocumentsBytes) {
  for (const std::string target : {"/guide.amb/index.htm", "/guide.amb/index.htm?tide=low&x=%26"}) {
    SCOPED_TRACE(target);
    const std::string viewer = browsing_->Raw("GET", target, kWindow);
    ASSERT_EQ(StatusOf(viewer), 200) << viewer;
    const std::string index = "http://127.0.0.1:" + std::to_string(server_->Port());
    const std::string page = BodyOf(viewer);
    EXPECT_NE(page.find("href=\"" + index + "/\">All packages"), std::string::npos) << page;
    EXPECT_NE(page.find("action=\"" + index + "/search\""), std::string::npos);
    EXPECT_NE(page.find("name=\"package\" value=\"guide.amb\""), std::string::npos);
    EXPECT_NE(page.find("href=\"" + index + "/random?package=guide.amb\""), std::string::npos);
    EXPECT_EQ(page.find("anemones"), std::string::npos);
    // Its own policy, beside the one every answer has.
    EXPECT_TRUE(std::regex_search(
        viewer, std::regex("\r\nContent-Security-Policy: default-src 'none'; script-src "
                           "'nonce-[0-9a-f]{32}'; style-src 'nonce-[0-9a-f]{32}'; frame-src "
                           "'self'; form-action " +
                           index + "; base-uri 'none'\r\n")))
        << viewer;
    EXPECT_NE(viewer.find("\r\nContent-Security-Policy: frame-ancestors 'self'\r\n"),
              std::string::npos);
    EXPECT_EQ(HeaderOf(viewer, "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderOf(viewer, "ETag"), "");

    // The frame's address is the same one with the marker; it gets the page
    // as it is, in a frame or (the marker is no frame's proof) in a window.
    const std::string source = FrameSource(page);
    EXPECT_EQ(source,
              target + (target.find('?') == std::string::npos ? "?" : "&") + "ambrel-frame=1");
    for (const char* how : {kFrame, kWindow}) {
      const std::string framed = browsing_->Raw("GET", source, how);
      EXPECT_EQ(StatusOf(framed), 200) << framed;
      EXPECT_EQ(BodyOf(framed), kPage);
      EXPECT_EQ(HeaderOf(framed, "Vary"), "Sec-Fetch-Dest");
    }
  }
}

TEST_F(ViewerTest, EveryOtherRequestGetsTheDocumentItself) {
  struct Case {
    const char* target;
    std::string how;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/guide.amb/index.htm", kFetch, kPage},
      {"/guide.amb/index.htm", kFrame, kPage},
      {"/guide.amb/index.htm", "", kPage},  // a client without fetch metadata
      {"/guide.amb/pic.gif", kWindow, std::string(kGif, sizeof kGif - 1)},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(std::string(one.target) + " " + one.how);
    const std::string answer = browsing_->Raw("GET", one.target, one.how);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(BodyOf(answer), one.body);
  }
}

TEST_F(ViewerTest, ErrorsAndThePasswordFormShowWithoutTheBar) {
  struct Case {
    const char* target;
    int status;
    const char* shows;
  };
  for (const Case& one :
       {Case{"/guide.amb/missing.htm", 404, ""}, Case{"/guide.amb/missing/", 404, ""},
        Case{"/locked.amb/index.htm", 401, "type=\"password\""},
        Case{"/locked.amb/index.htm?ambpswd=wrong", 401, "type=\"password\""}}) {
    SCOPED_TRACE(one.target);
    const std::string answer = browsing_->Raw("GET", one.target, kWindow);
    EXPECT_EQ(StatusOf(answer), one.status) << answer.substr(0, 400);
    EXPECT_NE(answer.find(one.shows), std::string::npos);
    EXPECT_EQ(answer.find("ambrel-document"), std::string::npos);
  }
}

TEST_F(ViewerTest, APasswordPackagesPageIsDecodedOnceByItsFrame) {
  ASSERT_EQ(PostPassword(*browsing_, "/locked.amb/big.htm", "reef"), 303);
  const std::string big = BigPage();
  for (const std::string target : {"/locked.amb/big.htm", "/locked.amb/"}) {
    SCOPED_TRACE(target);
    // The viewer reads the package's directory, never the page.
    ASSERT_TRUE(WaitUntilReadsSettle(server_->Pid()));
    const std::uint64_t before = BytesReadBy(server_->Pid());
    const std::string viewer = browsing_->Raw("GET", target, kWindow);
    EXPECT_LT(BytesReadBy(server_->Pid()) - before, big.size() / 2) << "the page was read";
    ASSERT_EQ(StatusOf(viewer), 200) << viewer.substr(0, 400);
    EXPECT_EQ(HeaderOf(viewer, "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderOf(viewer, "Vary"), "Sec-Fetch-Dest");
    const std::string source = FrameSource(BodyOf(viewer));
    ASSERT_EQ(source, target + "?ambrel-frame=1");
    const std::string framed = browsing_->Raw("GET", source, kFrame);
    EXPECT_EQ(StatusOf(framed), 200);
    EXPECT_TRUE(BodyOf(framed) == (target.ends_with("/") ? std::string(kPage) : big));
    EXPECT_EQ(HeaderOf(framed, "Cache-Control"), "no-store");
  }
}

TEST_F(ViewerTest, TheMarkerOpensNoViewerAroundAnotherOriginsDocument) {
  const auto guide = browsing_->Enter("/guide.amb/");
  ASSERT_TRUE(guide);
  const auto& [host, cookie] = *guide;
  const auto ask = [&](const std::string& target, const std::string& how, const std::string& with) {
    return RawExchange(server_->Port(), "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                            (with.empty() ? "" : "\r\nCookie: " + with) + "\r\n" +
                                            how + "Connection: close\r\n\r\n");
  };
  // Another package's page on this origin, as a window, a frame or a fetch
  // asks for it: what it got without the marker, never a viewer.
  struct Case {
    const char* how;
    int status;
  };
  for (const Case& one : {Case{kWindow, 303}, Case{kFrame, 303}, Case{kFetch, 404}}) {
    const std::string answer = ask("/other.amb/index.htm?ambrel-frame=1", one.how, cookie);
    EXPECT_EQ(StatusOf(answer), one.status) << answer;
    EXPECT_EQ(answer.find("ambrel-document"), std::string::npos);
    if (one.status == 303) {
      EXPECT_EQ(HeaderOf(answer, "Location"),
                "http://127.0.0.1:" + std::to_string(server_->Port()) + "/other.amb/index.htm");
    }
  }
  // Without the document's session, no viewer either.
  const std::string stranger = ask("/guide.amb/index.htm", kWindow, "");
  EXPECT_NE(StatusOf(stranger), 200) << stranger;
  EXPECT_EQ(stranger.find("ambrel-document"), std::string::npos);
}

TEST_F(ViewerTest, ThePackagesNameIsEscapedInTheViewer) {
  const std::string viewer = BodyOf(browsing_->Raw("GET", "/q%27%26.amb/index.htm", kWindow));
  EXPECT_NE(viewer.find("value=\"q&#39;&amp;.amb\""), std::string::npos) << viewer;
  EXPECT_NE(viewer.find("data-package=\"/q&#39;&amp;.amb/\""), std::string::npos);
  EXPECT_NE(viewer.find("/random?package=q%27%26.amb\""), std::string::npos);
  EXPECT_EQ(viewer.find("q'"), std::string::npos);
}

TEST(ViewerOffTest, WithNoBarAWindowGetsTheDocument) {
  TempDir root;
  TempDir scratch;
  WriteServedPackage(root.Path() / "guide.amb", u"index.htm", {{u"index.htm", kPage}});
  ServeProcess server(root.Path(), scratch.Path(), 0, {"--no-bar"});
  ASSERT_TRUE(server.Started()) << server.Output();
  Browsing browsing(server.Port(), server.OpenSession());
  const std::string answer = browsing.Raw("GET", "/guide.amb/index.htm", kWindow);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_EQ(BodyOf(answer), kPage);
}

TEST(IndexingNoticeTest, TheIndexNamesThePackagesBeingIndexed) {
  const std::vector<IndexSection> sections = {
      {.name = "", .realPath = "/docs", .entries = {IndexEntry{.path = "a.amb"}}}};
  EXPECT_EQ(IndexPage(sections).find("id=\"indexing\""), std::string::npos);
  const std::string page = IndexPage(sections, IndexNotice::kNone, {"a.amb", "b<i>.amb", "c.amb"});
  EXPECT_NE(page.find("Indexing 3 packages&hellip;"), std::string::npos) << page;
  EXPECT_NE(page.find("<code>a.amb</code>, <code>b&lt;i&gt;.amb</code>, <code>c.amb</code>"),
            std::string::npos);
  EXPECT_NE(IndexPage(sections, IndexNotice::kNone, {"a.amb"}).find("Indexing 1 package&hellip;"),
            std::string::npos);
}

}  // namespace
