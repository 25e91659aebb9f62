// Folders whose names hold a '.' (a versioned folder, "my.docs") are
// ordinary folders to `ambrel serve`: served as the root, listed, served,
// searched and entered by ticket like any other. And a package request that
// nothing cached opens its package once beneath the root, the core reading
// what was opened.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/memory_budget.h"
#include "tools/ambrel/serve/packages.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/root.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first test builds a tree of dotted folders, starts a real server on it and follows one
// session through the index, direct requests and search. The second works in process: it maps a
// path, holds the package, fetches the page and counts the files the root opened on the way. Both
// write their packages beforehand, and this helper gives a page the title and body text that the
// search later looks for.
std::string Page(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body><p>" + body + "</p></body></html>";
}

TEST(DottedFoldersTest, AreListedServedSearchedAndServableAsTheRoot) {
  // The folders are declared before the server, so they are destroyed after it and outlast its use
  // of them.
  const TempDir top;
  const TempDir cache;
  const TempDir scratch;
  const fs::path root = top / "served.root";
  fs::create_directories(root / "my.docs");
  fs::create_directories(root / "python3.11" / "v2.0");
  WriteServedPackage(
      root / "my.docs" / "guide.amb", u"index.htm",
      {{u"index.htm", Page("Guide", "the dotted lighthouse")}, {u"pages/a.htm", "<p>page a</p>"}});
  WriteServedPackage(root / "python3.11" / "v2.0" / "inner.amb", u"index.htm",
                     {{u"index.htm", "<p>inner</p>"}});
  {
    // The enclosing block closes the stream, so the text is flushed to disk before the server
    // starts.
    std::ofstream notes(root / "my.docs" / "notes.txt");
    notes << "plain notes";
  }
  // The variable must be set before the server is constructed, to point it at this test's own
  // cache folder, and is removed again so that later tests in this process don't inherit a folder
  // that is gone.
  setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  ServeProcess server(root, scratch.Path());
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(server.Started()) << server.Output();
  const std::string cookie = server.OpenSession();
  ASSERT_FALSE(cookie.empty());
  Browsing browsing(server.Port(), cookie);
  const auto get = [&](const std::string& target) { return browsing.Raw("GET", target); };

  const std::string index = get("/");
  for (const char* link :
       {"href=\"/my.docs/guide.amb/\"", "href=\"/python3.11/v2.0/inner.amb/\""}) {
    EXPECT_NE(index.find(link), std::string::npos) << link << "\n" << index;
  }

  const std::string bare = get("/my.docs/guide.amb");
  EXPECT_EQ(StatusOf(bare), 302) << bare.substr(0, 300);
  // Only the start is compared, which leaves open what may follow the slash that the redirect
  // adds.
  EXPECT_TRUE(HeaderOf(bare, "Location").starts_with("/my.docs/guide.amb/")) << bare;
  const struct {
    const char* target;
    int status;
    const char* ending;
  } cases[] = {
      {"/my.docs/guide.amb/", 200, "the dotted lighthouse</p></body></html>"},
      {"/my.docs/guide.amb/pages/a.htm", 200, "<p>page a</p>"},
      {"/my.docs/notes.txt", 200, "plain notes"},
      {"/python3.11/v2.0/inner.amb/index.htm", 200, "<p>inner</p>"},
      {"/my.docs/guide.amb/none.htm", 404, ""},
      {"/my.docs/none.amb/index.htm", 404, ""},
  };
  for (const auto& asked : cases) {
    SCOPED_TRACE(asked.target);
    const std::string answer = get(asked.target);
    EXPECT_EQ(StatusOf(answer), asked.status) << answer.substr(0, 300);
    // The raw answer holds the headers too, so the body is checked as its tail.
    EXPECT_TRUE(answer.ends_with(asked.ending)) << answer.substr(0, 300);
  }

  // A search made before indexing has ended could miss the page, so the test stops here if the
  // index never becomes ready.
  ASSERT_TRUE(WaitUntilIndexed(server.Port(), cookie)) << server.Log();
  httplib::Client client("127.0.0.1", server.Port());
  client.set_read_timeout(60);
  const auto found = client.Get("/search?q=lighthouse&format=json", {{"Cookie", cookie}});
  ASSERT_TRUE(found);
  const json results = json::parse(found->body, nullptr, false)["results"];
  // Of the pages and notes written above, only the guide's index.htm holds the word, hence exactly
  // one result.
  ASSERT_TRUE(results.is_array() && results.size() == 1) << found->body;
  EXPECT_EQ(results[0]["package"], "my.docs/guide.amb");
  const auto page = client.Get("/search?q=lighthouse", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("href=\"/my.docs/guide.amb/index.htm\""), std::string::npos)
      << page->body;
  // The result's link is entered by ticket, as the index's are.
  const std::string linked = get("/my.docs/guide.amb/index.htm");
  EXPECT_EQ(StatusOf(linked), 200) << linked.substr(0, 300);
}

// Follows a request by hand with the objects that serve it, because the root's count of opened
// files can be read only in process.
TEST(PackageOpensTest, AnUncachedPackageRequestOpensItsPackageOnce) {
  const TempDir top;
  const fs::path rootPath = top / "a.dir";
  fs::create_directories(rootPath / "b.dir");
  WriteServedPackage(rootPath / "b.dir" / "p.amb", u"index.htm", {{u"index.htm", "<p>once</p>"}});
  // The root is given its resolved path, so a symbolic link on the way to the temporary folder
  // plays no part.
  const fs::path realRoot = fs::canonical(rootPath);
  const ServedRoot root(realRoot);
  OpenPackageCache packages(root);
  const auto memory = std::make_shared<RequestMemory>(
      std::make_shared<MemoryBudget>(MemoryLimits::Within(64 << 20)));

  // The package's bare address and its index page must give the same body, each at the cost of one
  // open.
  for (const char* path : {"/b.dir/p.amb/", "/b.dir/p.amb/index.htm"}) {
    SCOPED_TRACE(path);
    // Read before mapping, so an open made while the path is resolved counts too. The root is
    // shared by both rounds, and taking the difference keeps the first round's open out of the
    // second's: a count going from 1 to 2 still gives 1.
    const std::uint64_t before = root.FilesOpened();
    const MappingResult mapping = MapRequestPath(root, root.Folders().front(), path, "");
    ASSERT_TRUE(mapping.mapped);
    const MappedRequest& mapped = *mapping.mapped;
    std::optional<HeldPackage> held = packages.Hold(mapped.file.native());
    ASSERT_TRUE(held);
    SessionRequestPolicy policy(packages, nullptr, Session{}, mapped.file.string(), nullptr,
                                memory);
    // The held package is moved into the request, so the fetch reads what is already open, and
    // held->package must not be used afterwards. A second open of the file by its path beneath the
    // root would make the difference below 2.
    const FetchedInPlace fetched =
        FetchRequestInPlace(RequestOf(mapped, std::move(held->package)), policy);
    EXPECT_EQ(fetched.errorPage, 0u);
    EXPECT_EQ(std::string(fetched.body.bytes.begin(), fetched.body.bytes.end()), "<p>once</p>");
    EXPECT_EQ(root.FilesOpened() - before, 1u);
  }
}

}  // namespace
