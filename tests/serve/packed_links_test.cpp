// A documentation tree as people have it, packed and served: names a
// compound file cannot hold, names that differ only in letter case, a link
// into a sibling folder and CSS that names a renamed file. A reader who
// follows every link from the start page through the server finds each one.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/link_rewrite.h"

namespace fs = std::filesystem;

namespace {

void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void WriteTree(const fs::path& top) {
  const fs::path src = top / "src";
  WriteText(src / "index.html",
            R"(<link rel=stylesheet href="css/site.css">)"
            R"(<a href="library/multiprocessing.shared_memory.html#s">m</a>)"
            R"(<a href=FAQ.html>F</a><a href='faq.html?x'>f</a>)"
            R"(<script src="_static/jquery.js"></script>)"
            R"(<img srcset="library/multiprocessing.shared_memory.html 1x, http://x/y.png 2x">)");
  WriteText(src / "library/multiprocessing.shared_memory.html",
            R"(<link href="../css/site.css" rel=stylesheet><a href="../index.html">up</a>)"
            R"(<img src="../images/a-picture-whose-name-is-far-too-long.png">)");
  WriteText(src / "FAQ.html", "<p>upper</p>");
  WriteText(src / "faq.html", "<p>lower</p>");
  WriteText(src / "css/site.css",
            R"~(@import "print-styles-for-the-library-pages.css"; )~"
            R"~(p { background: url(../images/a-picture-whose-name-is-far-too-long.png) })~");
  WriteText(src / "css/print-styles-for-the-library-pages.css", "p { color: black }");
  WriteText(src / "images/a-picture-whose-name-is-far-too-long.png", "png");
  WriteText(top / "shared/jquery.js", "jq");
  fs::create_directories(src / "_static");
  fs::create_symlink(top / "shared/jquery.js", src / "_static/jquery.js");
}

// The path of `url`, relative to the document at `document` (a served path
// such as "/docs.amb/css/site.css"), as a served path; nothing for a URL
// that leaves the server (a scheme, or none of a path).
std::optional<std::string> LinkedPath(const std::string& document, std::string_view url) {
  const std::optional<RelativeReference> reference = SplitRelativeReference(url);
  if (!reference) return std::nullopt;
  const std::string path(url.substr(0, url.size() - reference->rest.size()));
  return (fs::path(document).parent_path() / path).lexically_normal().generic_string();
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(PackedLinksTest, EveryLinkOfAPackedTreeIsFoundThroughTheServer) {
  const TempDir top;
  const TempDir scratch;
  WriteTree(top.Path());
  const fs::path root = top / "served";
  fs::create_directories(root);
  ASSERT_EQ(RunToolQuietly({"pack", "-h", (top / "src").string(), (root / "docs.amb").string()}),
            0);
  ServeProcess server(root, scratch.Path());
  ASSERT_TRUE(server.Started()) << server.Output();
  Browsing browsing(server.Port(), server.OpenSession());

  std::deque<std::string> waiting{"/docs.amb/index.html"};
  std::set<std::string> seen(waiting.begin(), waiting.end());
  std::vector<std::string> broken;
  while (!waiting.empty()) {
    const std::string path = waiting.front();
    waiting.pop_front();
    const std::string answer = browsing.Raw("GET", path);
    if (StatusOf(answer) != 200) {
      broken.push_back(path + " (" + std::to_string(StatusOf(answer)) + ")");
      continue;
    }
    const std::optional<DocumentKind> kind = DocumentKindOf(fs::path(path).filename().u16string());
    if (!kind) continue;
    const std::string body = BodyOf(answer);
    for (const UrlSpan& span : FindReferences(body, *kind)) {
      const std::optional<std::string> linked =
          LinkedPath(path, std::string_view(body).substr(span.offset, span.length));
      if (linked && seen.insert(*linked).second) waiting.push_back(*linked);
    }
  }
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
  // The start page, the renamed page, both letter cases, two style sheets,
  // the picture and the followed link.
  EXPECT_EQ(seen.size(), 8u) << ::testing::PrintToString(seen);

  // Names that differ only in letter case stay two documents.
  std::set<std::string> cases;
  for (const std::string& path : seen) {
    const std::string stem = fs::path(path).stem().string();
    if (stem.size() >= 3 && (stem.starts_with("faq") || stem.starts_with("FAQ"))) {
      cases.insert(BodyOf(browsing.Raw("GET", path)));
    }
  }
  EXPECT_EQ(cases, (std::set<std::string>{"<p>upper</p>", "<p>lower</p>"}));
}

}  // namespace
