// A package's index keyed by the file that was read: a package swapped for
// another after it was opened is indexed under its own identity, and the
// newcomer gets an index of its own.
#include "tools/ambrel/search_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "package/package_writer.h"
#include "tests/support/package_settings.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/package_reader.h"

namespace fs = std::filesystem;

namespace {

void WritePackage(const fs::path& path, const std::string& page) {
  PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"index.htm", u""));
  ASSERT_EQ(writer.AddStream(u"index.htm", Bytes(page), StreamEncoding::Both), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
}

std::size_t Hits(const fs::path& path, const search::IndexCache& cache, const std::string& query) {
  std::string error;
  const auto reader = PackageReader::Open(path, error);
  if (!reader) return 0;
  const auto index = OpenPackageIndex(*reader, cache, error);
  return index ? index->Search(query, 10).size() : 0;
}

TEST(SearchPackageTest, APackageSwappedAfterItOpenedIsIndexedUnderItsOwnIdentity) {
  TempDir dir;
  const fs::path path = dir / "p.amb";
  WritePackage(path, "<p>apples</p>");
  WritePackage(dir / "other.amb", "<p>bananas</p>");
  const search::IndexCache cache(dir / "cache");

  std::string error;
  const auto reader = PackageReader::Open(path, error);
  ASSERT_TRUE(reader) << error;
  const std::optional<platform::FileIdentity> opened = platform::IdentityOf(path);
  ASSERT_TRUE(opened);
  fs::rename(dir / "other.amb", path);
  const auto index = OpenPackageIndex(*reader, cache, error);
  ASSERT_TRUE(index) << error;
  EXPECT_EQ(index->Search("apples", 10).size(), 1u);
  EXPECT_TRUE(fs::is_directory(cache.EntryOf(*opened)));

  EXPECT_EQ(Hits(path, cache, "bananas"), 1u);
  EXPECT_EQ(Hits(path, cache, "apples"), 0u);
}

}  // namespace
