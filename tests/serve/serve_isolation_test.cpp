// What other sites' pages and other runs of the server get: pages of other
// sites may open this server's pages and nothing more (the browser's fetch
// metadata says which), the same folder on the same port keeps its address,
// its documents' hosts and its sessions across a restart, and what a
// password guards is never cached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tests/serve/serve_process.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void WritePackage(const fs::path& path, const std::string& page,
                  const std::u16string& password = u"") {
  WriteServedPackage(path, u"index.htm", {{u"index.htm", page}}, password);
}

std::string Get(int port, const std::string& target, const std::string& host,
                const std::string& cookie, const std::string& extra = "") {
  return RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                               (cookie.empty() ? "" : "\r\nCookie: " + cookie) + "\r\n" + extra +
                               "Connection: close\r\n\r\n");
}

class ServeIsolationTest : public testing::Test {
 protected:
  void SetUp() override {
    WritePackage(root_ / "guide.amb", "<p>the guide</p>");
    WritePackage(root_ / "locked.amb", "<p>behind the password</p>", u"low tide");
    server_.emplace(root_.Path(), scratch_.Path());
    ASSERT_TRUE(server_->Started()) << server_->Output();
    cookie_ = server_->OpenSession();
    ASSERT_FALSE(cookie_.empty());
  }

  std::string Index() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  TempDir root_;
  TempDir scratch_;
  std::optional<ServeProcess> server_;
  std::string cookie_;
};

TEST_F(ServeIsolationTest, PagesOfOtherSitesMayOnlyOpenPagesAndMakeNoState) {
  const int port = server_->Port();
  Browsing browsing(port, cookie_);
  const auto guide = browsing.Enter("/guide.amb/");
  ASSERT_TRUE(guide);
  const auto& [guideHost, guideCookie] = *guide;

  // What a page of another site (another port of this address is the same
  // site as the index) asks for as an image, a script, a fetch or a frame.
  const std::vector<std::string> embeddings = {
      "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n",
      "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
      "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
  };
  struct Target {
    std::string path;
    std::string host;
    std::string cookie;
  };
  const std::vector<Target> targets = {
      {"/", Index(), cookie_},
      {"/guide.amb/", Index(), cookie_},  // would mint a ticket
      {"/search?q=guide", Index(), cookie_},
      {"/?token=" + server_->Token(), Index(), ""},  // would open a session
      {"/locked.amb/?ambpswd=guess", Index(), cookie_},
      {"/guide.amb/", guideHost, guideCookie},
      {"/locked.amb/?ambpswd=guess", guideHost, guideCookie},
  };
  for (const std::string& embedding : embeddings) {
    for (const Target& target : targets) {
      const std::string answer = Get(port, target.path, target.host, target.cookie, embedding);
      EXPECT_EQ(StatusOf(answer), 403) << target.path << " at " << target.host << "\n" << embedding;
      EXPECT_EQ(HeaderOf(answer, "Set-Cookie"), "") << target.path;
      EXPECT_EQ(HeaderOf(answer, "Location"), "") << target.path;
      EXPECT_EQ(answer.find("the guide"), std::string::npos);
    }
  }
  // None of those tries counted against the user's password.
  for (int i = 0; i < 8; ++i) {
    Get(port, "/locked.amb/?ambpswd=guess", Index(), cookie_,
        "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n");
  }
  const auto locked = browsing.Enter("/locked.amb/?ambpswd=low%20tide");
  ASSERT_TRUE(locked);
  const std::string admitted =
      Get(port, "/locked.amb/?ambpswd=low%20tide", locked->first, locked->second);
  EXPECT_EQ(StatusOf(admitted), 200) << admitted;

  // The page's own requests, the user's own (no metadata, a bookmark) and a
  // navigation of another site at the top are answered.
  EXPECT_EQ(StatusOf(Get(port, "/guide.amb/", guideHost, guideCookie,
                         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n")),
            200);
  EXPECT_EQ(StatusOf(Get(port, "/guide.amb/", guideHost, guideCookie,
                         "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n")),
            200);
  // Such a navigation carries no SameSite=Strict cookie: the answer opens the
  // same address again from the page's own origin, which sends it.
  const std::string topLevel =
      Get(port, "/guide.amb/?x=1", guideHost, "",
          "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n");
  EXPECT_EQ(StatusOf(topLevel), 200);
  EXPECT_NE(topLevel.find("http-equiv=\"refresh\" content=\"0;url=/guide.amb/?x=1\""),
            std::string::npos)
      << topLevel;
  EXPECT_EQ(HeaderOf(topLevel, "Set-Cookie"), "");
  EXPECT_EQ(topLevel.find("the guide"), std::string::npos);
}

TEST_F(ServeIsolationTest, AnswersMayNotBeEmbeddedElsewhereAndPasswordPagesAreNeverStored) {
  const int port = server_->Port();
  Browsing browsing(port, cookie_);
  for (const std::string& target : {std::string("/"), std::string("/guide.amb/")}) {
    const std::string answer = browsing.Raw("GET", target);
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_EQ(HeaderOf(answer, "Cross-Origin-Resource-Policy"), "same-origin") << target;
  }
  EXPECT_EQ(HeaderOf(browsing.Raw("GET", "/guide.amb/"), "Cache-Control"), "private");
  const std::string admitted = browsing.Raw("GET", "/locked.amb/?ambpswd=low%20tide");
  EXPECT_EQ(StatusOf(admitted), 200);
  EXPECT_EQ(HeaderOf(admitted, "Cache-Control"), "no-store");
  EXPECT_EQ(HeaderOf(browsing.Raw("GET", "/locked.amb/"), "Cache-Control"), "no-store");
}

mode_t ModeOf(const fs::path& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(ServeRestartTest, TheSameFolderAndPortKeepAddressHostsAndSessionsUntilANewToken) {
  TempDir root;
  TempDir scratch;
  WritePackage(root / "guide.amb", "<p>the guide</p>");
  const int port = FreePort();
  std::string tokenUrl, indexCookie, guideHost, guideCookie;
  {
    ServeProcess first(root.Path(), scratch.Path(), port);
    ASSERT_TRUE(first.Started()) << first.Output();
    tokenUrl = first.TokenUrl();
    indexCookie = first.OpenSession();
    const auto guide = Browsing(port, indexCookie).Enter("/guide.amb/");
    ASSERT_TRUE(guide);
    std::tie(guideHost, guideCookie) = *guide;
  }
  EXPECT_EQ(ModeOf(scratch / "state" / "ambrel"), 0700u);
  EXPECT_EQ(ModeOf(scratch / "state" / "ambrel" / "serve-secret"), 0600u);
  {
    ServeProcess again(root.Path(), scratch.Path(), port);
    ASSERT_TRUE(again.Started()) << again.Output();
    EXPECT_EQ(again.TokenUrl(), tokenUrl);
    // A bookmark of the document, and the index, work with the cookies held.
    const std::string page = Get(port, "/guide.amb/", guideHost, guideCookie);
    EXPECT_EQ(StatusOf(page), 200);
    EXPECT_NE(page.find("the guide"), std::string::npos);
    EXPECT_EQ(StatusOf(Get(port, "/", "127.0.0.1", indexCookie)), 200);
    EXPECT_EQ(Browsing(port, indexCookie).Enter("/guide.amb/")->first, guideHost);
  }
  {
    ServeProcess renewed(root.Path(), scratch.Path(), port, {"--new-token"});
    ASSERT_TRUE(renewed.Started()) << renewed.Output();
    EXPECT_NE(renewed.TokenUrl(), tokenUrl);
    // An old bookmark leads to the index, which says that the session has
    // ended until the new address is opened, and then hands the browser
    // over to the document's new host.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string stale = Get(port, "/guide.amb/", guideHost, guideCookie);
    EXPECT_EQ(StatusOf(stale), 303);
    EXPECT_EQ(HeaderOf(stale, "Location"), base + "/guide.amb/");
    const std::string staleIndex = Get(port, "/guide.amb/", "127.0.0.1", indexCookie);
    EXPECT_EQ(StatusOf(staleIndex), 403);
    EXPECT_NE(staleIndex.find("its session has ended"), std::string::npos) << staleIndex;
    const std::string newCookie = renewed.OpenSession();
    const auto moved = Browsing(port, newCookie).Enter("/guide.amb/");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->first, guideHost);
    // A cookie of the document's host made with the old secret is no
    // session either: the index says so.
    const std::string oldCookie = Get(port, "/guide.amb/", moved->first, guideCookie);
    EXPECT_EQ(StatusOf(oldCookie), 303);
    EXPECT_EQ(HeaderOf(oldCookie, "Location"), base + "/?session=ended");
    const std::string listed = Get(port, "/?session=ended", "127.0.0.1", newCookie);
    EXPECT_EQ(StatusOf(listed), 200);
    EXPECT_NE(listed.find("id=\"ended\""), std::string::npos) << listed;
  }
  {
    // Another port is another server: another address.
    ServeProcess elsewhere(root.Path(), scratch.Path(), FreePort());
    ASSERT_TRUE(elsewhere.Started()) << elsewhere.Output();
    EXPECT_NE(elsewhere.Token(), ServeProcess(root.Path(), scratch.Path(), port).Token());
  }
}

TEST(ServeRestartTest, AStateFolderOfAnotherUserIsRefusedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  TempDir root;
  TempDir scratch;
  fs::create_directories(scratch / "state" / "ambrel");
  ASSERT_EQ(chown((scratch / "state" / "ambrel").c_str(), 65534, 65534), 0);
  ServeProcess server(root.Path(), scratch.Path());
  EXPECT_FALSE(server.Started());
  server.Stop();
  EXPECT_NE(server.Log().find("belongs to another user (uid 65534)"), std::string::npos)
      << server.Log();
}

}  // namespace
