// A package's index keyed by the file that was read: a package swapped for
// another after it was opened is indexed under its own identity, and the
// newcomer gets an index of its own. What indexing holds stays within its
// bounds by bytes, a page larger than them is indexed on its start, and
// memory running out fails one package and leaves nothing behind.
#include "tools/ambrel/search_package.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include "package/package_writer.h"
#include "tests/support/compound_file_maker.h"
#include "tests/support/package_settings.h"
#include "tests/support/temp_dir.h"
#include "tools/ambrel/package_reader.h"

namespace fs = std::filesystem;

namespace {

// Every allocation of this binary is counted, so that a test sees the most
// that indexing held at once; from a chosen size on, allocations fail, as
// they do when memory runs out.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};
std::atomic<std::size_t> failingSize{SIZE_MAX};

}  // namespace

void* operator new(std::size_t size) {
  if (size >= failingSize.load()) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::int64_t live = liveBytes += static_cast<std::int64_t>(malloc_usable_size(block));
  for (std::int64_t peak = peakBytes.load();
       live > peak && !peakBytes.compare_exchange_weak(peak, live);) {
  }
  return block;
}

// The standard library takes some buffers (std::stable_sort's) without
// throwing: they too come from the counted blocks, and go back to them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}

// The replaced operator new takes its blocks from malloc, so free is their
// match; the compiler cannot see that through the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  liveBytes -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// The most bytes held at once while `work` ran, beyond what was held before.
template <typename Work>
std::int64_t MostHeldBy(const Work& work) {
  const std::int64_t before = liveBytes;
  peakBytes = before;
  work();
  return peakBytes - before;
}

// Allocations of `size` bytes and more fail while it lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t size) { failingSize = size; }
  ~FailingAllocations() { failingSize = SIZE_MAX; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Pages stored as the writer stores them with `encoding`.
void WritePages(const fs::path& path, const std::map<std::u16string, std::string>& pages,
                StreamEncoding encoding, const std::u16string& password = u"") {
  PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"index.htm", password));
  for (const auto& [name, text] : pages)
    ASSERT_EQ(writer.AddStream(name, Bytes(text), encoding), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
}

// `word` followed by `fill` repeated up to `bytes` in all, then `last`.
std::string LongPage(const std::string& word, const std::string& fill, std::size_t bytes,
                     const std::string& last) {
  std::string page = "<p>" + word + " ";
  while (page.size() < bytes) page += fill;
  return page + last + "</p>";
}

std::unique_ptr<search::SearchIndex> IndexInMemory(const fs::path& path,
                                                   const IndexingBounds& bounds) {
  std::string error;
  const auto reader = PackageReader::Open(path, error);
  EXPECT_TRUE(reader) << error;
  if (!reader) return nullptr;
  const auto builder = search::IndexBuilder::InMemory(2);
  EXPECT_TRUE(IndexPackagePages(*reader, fs::file_size(path), *builder, error, bounds)) << error;
  return builder->FinishInMemory();
}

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

// Whether the plain-text copy of a page is indexed is the cache's choice, for
// a package with a password (indexed in memory only) as for one without.
TEST(SearchPackageTest, APackageWithAPasswordHoldsTheTextFilesTheCacheChooses) {
  TempDir dir;
  const std::map<std::u16string, std::string> pages{
      {u"guide.html", "<title>Guide</title><p>otters</p>"},
      {u"_sources/guide.rst.txt", "otters and marmosets"}};
  WritePages(dir / "open.amb", pages, StreamEncoding::Both);
  WritePages(dir / "locked.amb", pages, StreamEncoding::Both, u"opensesame");
  struct Case {
    search::TextPages textPages;
    std::size_t textHits;
  };
  for (const Case& c :
       {Case{search::TextPages::kUnlessBesideHtml, 0}, Case{search::TextPages::kAll, 1}}) {
    const search::IndexCache cache(dir / "cache", c.textPages);
    EXPECT_EQ(Hits(dir / "open.amb", cache, "marmosets"), c.textHits);
    EXPECT_EQ(Hits(dir / "locked.amb", cache, "marmosets"), c.textHits);
    EXPECT_EQ(Hits(dir / "locked.amb", cache, "otters"), 1 + c.textHits);
  }
  // Only the package without a password was kept, once for each choice.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 2);
}

TEST(SearchPackageTest, APageLargerThanItsBoundsIsIndexedOnItsStart) {
  TempDir dir;
  IndexingBounds bounds{
      .pageStoredBytes = 16u << 10, .pagePlainBytes = 32u << 10, .batchBytes = 12u << 10};
  // Stored as they are: the first is cut by its stored bytes' bound, the
  // others are larger than a batch and whole.
  const fs::path plain = dir / "plain.amb";
  WritePages(plain,
             {{u"long.htm", LongPage("harbour", "rope and sail ", 40000, "zeppelin")},
              {u"a.htm", LongPage("orchid", "stem leaf ", 13000, "tulip")},
              {u"b.htm", LongPage("heron", "reed pond ", 13000, "egret")}},
             StreamEncoding::None);
  // Compressed, each is cut by both bounds, and the three fill one batch
  // that decodes to more text than a batch's bytes: decoded round by round,
  // none is lost.
  const fs::path packed = dir / "packed.amb";
  WritePages(packed,
             {{u"a.htm", LongPage("lantern", "tide ", 100000, "walrus")},
              {u"b.htm", LongPage("beacon", "tide ", 100000, "narwhal")},
              {u"c.htm", LongPage("buoy", "tide ", 100000, "dugong")}},
             StreamEncoding::Both);

  const auto plainIndex = IndexInMemory(plain, bounds);
  bounds.batchBytes = 40u << 10;
  const auto packedIndex = IndexInMemory(packed, bounds);
  ASSERT_TRUE(plainIndex && packedIndex);
  for (const char* found : {"harbour", "rope", "orchid", "tulip", "heron", "egret"})
    EXPECT_EQ(plainIndex->Search(found, 10).size(), 1u) << found;
  EXPECT_EQ(plainIndex->Search("zeppelin", 10).size(), 0u);
  for (const char* found : {"lantern", "beacon", "buoy"})
    EXPECT_EQ(packedIndex->Search(found, 10).size(), 1u) << found;
  for (const char* beyond : {"walrus", "narwhal", "dugong"})
    EXPECT_EQ(packedIndex->Search(beyond, 10).size(), 0u) << beyond;
  EXPECT_EQ(plainIndex->DamagedPages() + packedIndex->DamagedPages(), 0u);
}

TEST(SearchPackageTest, WhatIndexingHoldsIsBoundedByTheBatchNotByThePackage) {
  TempDir dir;
  // 64 pages of 48 KiB, 3 MiB in all: bytes that are no text, so that what
  // is held is what was read and decoded, never the index's.
  std::map<std::u16string, std::string> pages;
  for (std::size_t i = 0; i < 64; ++i)
    pages[NumberedName(u"p", i, u".htm")] = std::string(48u << 10, '\0');
  const fs::path path = dir / "large.amb";
  WritePages(path, pages, StreamEncoding::None);
  const IndexingBounds bounds{
      .pageStoredBytes = 64u << 10, .pagePlainBytes = 128u << 10, .batchBytes = 256u << 10};

  std::unique_ptr<search::SearchIndex> index;
  const std::int64_t held = MostHeldBy([&] { index = IndexInMemory(path, bounds); });
  ASSERT_TRUE(index);
  EXPECT_EQ(index->DamagedPages(), 64u);
  EXPECT_LT(held, static_cast<std::int64_t>(4 * bounds.batchBytes));
}

TEST(SearchPackageTest, MemoryRunningOutFailsThatPackageAloneAndLeavesNoIndexBehind) {
  TempDir dir;
  const fs::path large = dir / "large.amb";
  WritePages(large, {{u"index.htm", LongPage("kestrel", "wing ", 3u << 20, "")}},
             StreamEncoding::None);
  const fs::path small = dir / "small.amb";
  WritePages(small, {{u"index.htm", "<p>kestrel</p>"}}, StreamEncoding::Both);
  const search::IndexCache cache(dir / "cache");

  std::string error;
  const auto reader = PackageReader::Open(large, error);
  ASSERT_TRUE(reader) << error;
  {
    const FailingAllocations failing(1u << 20);
    EXPECT_EQ(OpenPackageIndex(*reader, cache, error), nullptr);
  }
  EXPECT_EQ(error, "out of memory");
  EXPECT_TRUE(fs::is_empty(dir / "cache"));
  EXPECT_EQ(Hits(small, cache, "kestrel"), 1u);
}

}  // namespace
