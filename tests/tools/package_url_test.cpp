// The tool's URL of a package stream, run through the platform's
// canonicalisation and the handler's split: it must come back as the same
// package and inner path.
#include "tools/ambrel/package_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "handler/request_url.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(PackageStreamUrl, SplitsBackIntoThePackageAndTheInnerPath) {
  TempDir dir;
  struct Case {
    const char* package;
    const char* inner;
  };
  for (const Case c : {Case{"book.amb", "index.htm"}, Case{"b o%o#k.qzv", "pages/a b%20#.htm"},
                       Case{"x.y.amb", "a.b/c.d/e.htm"}, Case{"book.amb", "pages/"}}) {
    const fs::path package = dir / c.package;
    const std::optional<std::string> url = PackageStreamUrl(package, c.inner);
    ASSERT_TRUE(url) << c.package;
    const std::optional<std::string> canonical = CanonicalizeRequestUrl(url->c_str());
    ASSERT_TRUE(canonical) << *url;
    const std::optional<NarrowRequestUrl> parsed = ParseRequestUrl(std::string_view(*canonical));
    ASSERT_TRUE(parsed) << *canonical;
    EXPECT_TRUE(parsed->isPackage) << *canonical;
    EXPECT_EQ(fs::path(parsed->file), fs::absolute(package).lexically_normal()) << *canonical;
    EXPECT_EQ(parsed->innerPath, "/" + std::string(c.inner)) << *canonical;
  }
}

TEST(PackageStreamUrl, NoSpellingWhenAFolderOnTheWayHoldsADot) {
  TempDir dir;
  const fs::path folder = dir / "my.docs";
  fs::create_directories(folder);
  // Absolute, the split falls in "my.docs"; relative to a current folder
  // elsewhere, the path leads out with "..".
  const fs::path previous = fs::current_path();
  fs::current_path(dir.Path());
  EXPECT_EQ(PackageStreamUrl(folder / "book.amb", "index.htm"), std::nullopt);
  fs::current_path(folder);
  EXPECT_TRUE(PackageStreamUrl(folder / "book.amb", "index.htm").has_value())
      << "from the package's own folder the relative spelling has no '.'";
  fs::current_path(previous);
}

}  // namespace
