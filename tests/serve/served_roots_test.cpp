// `ambrel serve` with several --root: each folder listed under a name of its
// own, its packages served below that name, and no folder's files reached
// through another's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string BodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The answer to `target`, from the origin it is served from.
std::string Fetched(Browsing& browsing, const std::string& target) {
  std::string indexAnswer;
  if (!browsing.Enter(target, &indexAnswer)) return indexAnswer;
  return browsing.Raw("GET", target);
}

TEST(ServedRootsTest, EachFolderIsListedAndServedUnderANameOfItsOwn) {
  const TempDir scratch;
  const TempDir base;
  // Two folders of one name, each with a package of the same name.
  const fs::path first = base / "one/docs";
  const fs::path second = base / "two/docs";
  fs::create_directories(first);
  fs::create_directories(second);
  WriteServedPackage(first / "same.amb", u"index.htm",
                     {{u"index.htm", "<title>First</title><p>first folder</p>"}});
  WriteServedPackage(second / "same.amb", u"index.htm",
                     {{u"index.htm", "<title>Second</title><p>second folder</p>"}});
  // An absolute link from the second folder into the first leads out of it.
  fs::create_symlink(first / "same.amb", second / "borrowed.amb");

  ServeProcess server(first, scratch.Path(), 0, {"--root", second.string()});
  ASSERT_TRUE(server.Started()) << server.Output() << server.Log();
  EXPECT_NE(server.Output().find("http://127.0.0.1:" + std::to_string(server.Port()) + "/docs-2/"),
            std::string::npos)
      << server.Output();
  Browsing browsing(server.Port(), server.OpenSession());

  const std::string index = browsing.Raw("GET", "/");
  ASSERT_EQ(StatusOf(index), 200);
  for (const std::string& expected : std::vector<std::string>{
           "<h2 id=\"folder-docs\">docs</h2>", "<h2 id=\"folder-docs-2\">docs-2</h2>",
           "<code>" + first.string() + "</code>", "<code>" + second.string() + "</code>",
           "href=\"/docs/same.amb/\">same.amb</a>", "href=\"/docs-2/same.amb/\">same.amb</a>"}) {
    EXPECT_NE(index.find(expected), std::string::npos) << expected << "\n" << index;
  }

  EXPECT_NE(BodyOf(Fetched(browsing, "/docs/same.amb/index.htm")).find("first folder"),
            std::string::npos);
  EXPECT_NE(BodyOf(Fetched(browsing, "/docs-2/same.amb/index.htm")).find("second folder"),
            std::string::npos);
  EXPECT_EQ(StatusOf(Fetched(browsing, "/docs-2/borrowed.amb/index.htm")), 403);
  EXPECT_EQ(StatusOf(Fetched(browsing, "/elsewhere/same.amb/index.htm")), 404);
}

}  // namespace
