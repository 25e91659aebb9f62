// The storage layer alone, on a small package as the request path reads it:
// the file opened, its settings stream read, then opened again and a page
// read through its sub-storage.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/storage.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr DWORD kReadAlone = STGM_READ | STGM_SHARE_EXCLUSIVE;

struct SmallPackage {
  SmallPackage() {
    std::unique_ptr<platform::StorageFileBuilder> root;
    platform::CreateStorageFile(path.c_str(), root);
    const std::vector<std::uint8_t> page = PatternBytes(1000);
    root->WriteStream(u"_settings", page.data(), 200);
    root->WriteStream(u"index.htm", page.data(), page.size());
    {
      std::unique_ptr<platform::StorageBuilder> pages;
      root->CreateStorage(u"pages", pages);
      for (const char16_t* name : {u"tiny.htm", u"small.htm", u"other.htm"})
        pages->WriteStream(name, page.data(), page.size());
    }
    root->Commit();
  }
  TempDir dir;
  std::u16string path = (dir / "book.amb").u16string();
};

std::size_t ReadStream(platform::Storage& storage, const char16_t* name) {
  std::unique_ptr<platform::StorageStream> stream;
  if (FAILED(storage.OpenStream(name, kReadAlone, stream))) return 0;
  std::array<std::uint8_t, 2000> chunk;
  std::size_t total = 0;
  ULONG delivered = 0;
  do {
    if (FAILED(stream->Read(chunk.data(), chunk.size(), &delivered))) return 0;
    total += delivered;
  } while (delivered == chunk.size());
  return total;
}

// What one request asks of the storage layer: two opens of the file, the
// settings from the first, a page under a sub-storage from the second.
void BM_OpenReadSettingsThenPage(benchmark::State& state) {
  static SmallPackage package;
  for (auto _ : state) {
    std::unique_ptr<platform::Storage> root;
    platform::OpenStorageFile(package.path.c_str(), kReadAlone, root);
    benchmark::DoNotOptimize(ReadStream(*root, u"_settings"));
    root.reset();
    platform::OpenStorageFile(package.path.c_str(), kReadAlone, root);
    std::unique_ptr<platform::Storage> pages;
    root->OpenStorage(u"pages", kReadAlone, pages);
    benchmark::DoNotOptimize(ReadStream(*pages, u"tiny.htm"));
  }
}
BENCHMARK(BM_OpenReadSettingsThenPage)->Unit(benchmark::kMicrosecond);

// One open of the file alone.
void BM_OpenOnly(benchmark::State& state) {
  static SmallPackage package;
  for (auto _ : state) {
    std::unique_ptr<platform::Storage> root;
    benchmark::DoNotOptimize(platform::OpenStorageFile(package.path.c_str(), kReadAlone, root));
  }
}
BENCHMARK(BM_OpenOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
