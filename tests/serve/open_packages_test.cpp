// The open-package cache past its bound: the least recently used package
// that no request holds is let go. An entry's settings live as long as the
// entry, so while a request holds one, the same settings again mean the
// cache kept that entry, and new ones mean it was opened anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/serve/packages.h"
#include "tools/ambrel/serve/root.h"

namespace fs = std::filesystem;

namespace {

class OpenPackagesTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.amb", "b.amb", "c.amb"}) {
      PackageWriterSettings settings;
      settings.settings.versionText = u"1.9";
      settings.settings.startFile = u"index.htm";
      PackageWriter writer((dir_ / name).u16string().c_str(), settings);
      const std::vector<std::uint8_t> page{'x'};
      ASSERT_EQ(writer.AddStream(u"index.htm", page, StreamEncoding::Both), S_OK);
      ASSERT_EQ(writer.Commit(), S_OK);
    }
  }

  std::string PathOf(const char* name) const { return (real_ / name).string(); }
  std::unique_ptr<OpenedPackage> Open(const char* name) {
    return cache_.Open(PathOf(name).c_str());
  }
  // True when the cache answers with the entry `held` reads.
  bool Kept(const char* name, const OpenedPackage& held) {
    return &Open(name)->Settings() == &held.Settings();
  }

  TempDir dir_;
  const fs::path real_ = fs::canonical(dir_.Path());
  const ServedRoot root_{real_};
  OpenPackageCache cache_{root_, 2};
};

TEST_F(OpenPackagesTest, LetsGoTheLeastRecentlyUsedPackage) {
  const auto a = Open("a.amb");
  const auto b = Open("b.amb");
  ASSERT_TRUE(Kept("a.amb", *a));  // a is used again: b is now the oldest
  const auto c = Open("c.amb");
  EXPECT_TRUE(Kept("a.amb", *a));
  EXPECT_TRUE(Kept("c.amb", *c));
  EXPECT_FALSE(Kept("b.amb", *b));
}

TEST_F(OpenPackagesTest, SparesAPackageThatARequestHolds) {
  const auto a = Open("a.amb");  // held throughout, and the oldest
  std::unique_ptr<OpenedPackage> b = Open("b.amb");
  b.reset();
  const auto c = Open("c.amb");
  EXPECT_TRUE(Kept("a.amb", *a));
  EXPECT_TRUE(Kept("c.amb", *c));
}

}  // namespace
