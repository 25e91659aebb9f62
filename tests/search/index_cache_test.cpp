#include "search/index_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

class IndexCacheTest : public testing::Test {
 protected:
  TempDir dir;
  const fs::path folder = dir / "cache";
  const search::IndexCache cache{folder};
  int fills = 0;

  search::IndexCache::Fill FillWith(const std::string& word) {
    return [this, word](search::IndexBuilder& builder, std::string&) {
      ++fills;
      builder.Add(1, "page.htm", {"Title", "a page about " + word});
      builder.CountDamaged();
      return true;
    };
  }
};

TEST_F(IndexCacheTest, AnIndexIsBuiltOnceAndKeptByThePackagesIdentity) {
  const search::PackageIdentity first{1, 2, 300, 400};
  std::string error;
  ASSERT_NE(cache.Open(first, 2, FillWith("apples"), error), nullptr) << error;
  const std::unique_ptr<search::SearchIndex> again = cache.Open(first, 2, FillWith("pears"), error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(again->Search("apples", 10).size(), 1u);
  EXPECT_EQ(again->DamagedPages(), 1u);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{cache.EntryOf(first).filename().string()});
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The package changed: a new index, and the old one goes.
  const search::PackageIdentity changed{1, 2, 300, 401};
  const std::unique_ptr<search::SearchIndex> rebuilt =
      cache.Open(changed, 2, FillWith("pears"), error);
  ASSERT_NE(rebuilt, nullptr) << error;
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(rebuilt->Search("pears", 10).size(), 1u);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{cache.EntryOf(changed).filename().string()});
}

TEST_F(IndexCacheTest, AFailedBuildLeavesNothingBehind) {
  const search::PackageIdentity identity{1, 2, 3, 4};
  std::string error;
  const auto failing = [&](search::IndexBuilder& builder, std::string& fillError) {
    builder.Add(0, "page.htm", {"Title", "half"});
    fillError = "the package is damaged";
    return false;
  };
  EXPECT_EQ(cache.Open(identity, 2, failing, error), nullptr);
  EXPECT_EQ(error, "the package is damaged");
  EXPECT_TRUE(Entries(folder).empty());
}

TEST_F(IndexCacheTest, AnUnreadableIndexIsBuiltAgain) {
  const search::PackageIdentity identity{1, 2, 3, 4};
  fs::create_directories(cache.EntryOf(identity) / "shard-0");
  std::ofstream(cache.EntryOf(identity) / "shard-0" / "iamchert") << "not an index";
  std::string error;
  const std::unique_ptr<search::SearchIndex> index =
      cache.Open(identity, 2, FillWith("plums"), error);
  ASSERT_NE(index, nullptr) << error;
  EXPECT_EQ(index->Search("plums", 10).size(), 1u);
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(IndexCacheFolderTest, FollowsTheCacheHomeOfTheUser) {
  const ScopedVariable home("HOME", "/home/someone");
  {
    const ScopedVariable xdg("XDG_CACHE_HOME", "/somewhere/cache");
    EXPECT_EQ(search::DefaultCacheFolder(), fs::path("/somewhere/cache/ambrel"));
  }
  // A relative cache home does not count.
  const ScopedVariable xdg("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(search::DefaultCacheFolder(), fs::path("/home/someone/.cache/ambrel"));
}

}  // namespace
