// The open-package cache past its bound: the least recently used package
// that no request holds is let go. An entry's settings live as long as the
// entry, so while a request holds one, the same settings again mean the
// cache kept that entry, and new ones mean it was opened anew.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "platform/storage.h"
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

// The roots' tables charged to a small budget: many packages opened in turn
// stay within it, idle roots going as others need the room; a package whose
// tables the budget cannot hold now, or ever, is refused as such, and pages
// answer again once the budget has room.
class ChargedTablesTest : public testing::Test {
 protected:
  static constexpr std::size_t kPackages = 40;

  static MemoryLimits Limits(std::uint64_t totalBytes) {
    MemoryLimits limits = MemoryLimits::Within(totalBytes);
    limits.longestWait = std::chrono::milliseconds(0);
    return limits;
  }

  void SetUp() override {
    for (std::size_t i = 0; i < kPackages; ++i) {
      PackageWriterSettings settings;
      settings.settings.startFile = u"index.htm";
      PackageWriter writer((dir_ / Name(i)).u16string().c_str(), settings);
      const std::vector<std::uint8_t> page(3000, static_cast<std::uint8_t>('a' + i % 26));
      ASSERT_EQ(writer.AddStream(u"index.htm", page, StreamEncoding::Both), S_OK);
      ASSERT_EQ(writer.Commit(), S_OK);
    }
  }

  static std::string Name(std::size_t i) { return "p" + std::to_string(i) + ".amb"; }
  std::string PathOf(std::size_t i) const { return (real_ / Name(i)).string(); }

  // Whether the package's page opens and reads through a root of the cache.
  static bool PageReads(OpenPackageCache& cache, const std::string& path) {
    std::optional<HeldPackage> held = cache.Hold(path);
    if (!held) return false;
    std::unique_ptr<platform::StorageStream> stream;
    if (FAILED(held->package->Root()->OpenStream(u"index.htm", STGM_READ | STGM_SHARE_EXCLUSIVE,
                                                 stream)))
      return false;
    std::uint8_t bytes[64];
    ULONG delivered = 0;
    return SUCCEEDED(stream->Read(bytes, sizeof bytes, &delivered)) && delivered != 0;
  }

  TempDir dir_;
  const fs::path real_ = fs::canonical(dir_.Path());
  const ServedRoot root_{real_};
};

TEST_F(ChargedTablesTest, ManyPackagesStayWithinASmallBudget) {
  const auto budget = std::make_shared<MemoryBudget>(Limits(std::uint64_t{1} << 20));
  OpenPackageCache cache(root_);
  cache.ChargeTablesTo(budget);
  budget->SetReclaimer([&](std::uint64_t wanted) { cache.Reclaim(wanted); });
  ASSERT_TRUE(PageReads(cache, PathOf(0)));
  const std::uint64_t oneRoot = budget->Charged();
  // The budget cannot keep every package's tables at once.
  ASSERT_GT(kPackages * oneRoot, budget->Limits().totalBytes);
  std::uint64_t most = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kPackages; ++i) {
      ASSERT_TRUE(PageReads(cache, PathOf(i))) << i;
      EXPECT_EQ(budget->Charged(), cache.TablesHeld());
      most = std::max(most, budget->Charged());
    }
  }
  EXPECT_LE(most, budget->Limits().totalBytes);
  EXPECT_TRUE(cache.Keeps(PathOf(0)));
  EXPECT_EQ(cache.Reclaim(~std::uint64_t{0}), budget->Charged());
  EXPECT_EQ(budget->Charged(), 0u);
}

// The roots of one package share its tables: many requests holding it at
// once cost what one does, the budget's charge is what the cache holds as
// requests end in any order, and the tables go back once no root is left.
// While a request reads the package, its idle roots give nothing back and so
// are kept.
TEST_F(ChargedTablesTest, RootsOfOnePackageAreChargedOnce) {
  const auto budget = std::make_shared<MemoryBudget>(Limits(std::uint64_t{1} << 20));
  OpenPackageCache cache(root_);
  cache.ChargeTablesTo(budget);
  ASSERT_TRUE(PageReads(cache, PathOf(0)));
  const std::uint64_t oneRoot = budget->Charged();
  ASSERT_GT(oneRoot, 0u);

  constexpr std::size_t kRequests = 16;
  std::vector<HeldPackage> held;
  for (std::size_t i = 0; i < kRequests; ++i) {
    std::optional<HeldPackage> one = cache.Hold(PathOf(0));
    ASSERT_TRUE(one);
    std::unique_ptr<platform::StorageStream> stream;
    ASSERT_EQ(
        one->package->Root()->OpenStream(u"index.htm", STGM_READ | STGM_SHARE_EXCLUSIVE, stream),
        S_OK);
    held.push_back(std::move(*one));
  }
  EXPECT_EQ(budget->Charged(), oneRoot);
  EXPECT_EQ(cache.TablesHeld(), oneRoot);
  for (const std::size_t i : {5u, 0u, 15u, 9u, 1u, 14u, 2u, 8u, 3u, 13u, 4u, 12u, 6u, 11u, 7u}) {
    held[i].package.reset();
    EXPECT_EQ(cache.Reclaim(~std::uint64_t{0}), 0u) << i;
    EXPECT_EQ(budget->Charged(), oneRoot) << i;
    EXPECT_EQ(cache.TablesHeld(), budget->Charged()) << i;
  }
  held[10].package.reset();
  EXPECT_EQ(cache.Reclaim(~std::uint64_t{0}), oneRoot);
  EXPECT_EQ(budget->Charged(), 0u);
  EXPECT_EQ(cache.TablesHeld(), 0u);
  EXPECT_TRUE(PageReads(cache, PathOf(0)));
  EXPECT_EQ(budget->Charged(), oneRoot);
}

TEST_F(ChargedTablesTest, APackageTheBudgetCannotHoldIsRefusedAsSuch) {
  {
    // Smaller than one root's tables may ever be.
    const auto budget = std::make_shared<MemoryBudget>(Limits(16 << 10));
    OpenPackageCache cache(root_);
    cache.ChargeTablesTo(budget);
    const TableRefusalWatch watch;
    EXPECT_FALSE(cache.Hold(PathOf(0)));
    EXPECT_EQ(watch.Refusal(), MemoryRefusal::kTooLarge);
  }
  const auto budget = std::make_shared<MemoryBudget>(Limits(std::uint64_t{1} << 20));
  OpenPackageCache cache(root_);
  cache.ChargeTablesTo(budget);
  // Other bodies hold the whole budget for now.
  const std::uint64_t others = budget->Limits().totalBytes - (4 << 10);
  ASSERT_EQ(budget->Charge(others, budget->Limits().smallBytes), MemoryRefusal::kNone);
  {
    const TableRefusalWatch watch;
    EXPECT_FALSE(PageReads(cache, PathOf(1)));
    EXPECT_EQ(watch.Refusal(), MemoryRefusal::kBusy);
  }
  budget->Release(others);
  const TableRefusalWatch watch;
  EXPECT_TRUE(PageReads(cache, PathOf(1)));
  EXPECT_EQ(watch.Refusal(), MemoryRefusal::kNone);
}

}  // namespace
