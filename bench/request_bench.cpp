// Whole requests: a small page out of a package, and a large encoded stream
// beside the same bytes served as a plain file and beside decoding alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "codec/content_stream.h"
#include "package/package_writer.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::uint8_t> HtmlLikeText(std::size_t size) {
  static const char* const kWords[] = {
      "<p>", "</p>",  "the",    "package", "stream", "<a href=\"x.htm\">", "</a>", "storage", "of",
      "and", "<div>", "</div>", "page",    "\r\n"};
  std::string text;
  std::uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 24) % std::size(kWords)];
    text += ' ';
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

SettingsValues PasswordSettings() {
  SettingsValues settings;
  settings.versionText = u"1.9";
  settings.startFile = u"index.htm";
  settings.passwordRequired = true;
  settings.password = u"bench";
  return settings;
}

// A book of a few small pages, its password already given once.
struct Book {
  Book() {
    PackageWriter writer(package.u16string().c_str(), {PasswordSettings()});
    writer.AddStream(u"index.htm", HtmlLikeText(2000), StreamEncoding::Both);
    writer.AddStream(u"pages/small.htm", HtmlLikeText(3000), StreamEncoding::Both);
    writer.AddStream(u"pages/tiny.htm", HtmlLikeText(1000), StreamEncoding::Both);
    writer.AddStream(u"pages/other.htm", HtmlLikeText(5000), StreamEncoding::Both);
    writer.Commit();
    Fetch(UrlOf(package, u"/?ambpswd=bench"));
  }
  TempDir dir;
  std::filesystem::path package = dir / "book.amb";
};

// One package holding a single 20 MB stream, and the same bytes as a file.
struct LargeStream {
  LargeStream() {
    PackageWriter writer(package.u16string().c_str(), {PasswordSettings()});
    writer.AddStream(u"large.htm", large, StreamEncoding::Both);
    writer.Commit();
    Fetch(UrlOf(package, u"/?ambpswd=bench"));
  }
  TempDir dir;
  std::filesystem::path package = dir / "large.amb";
  std::vector<std::uint8_t> large = HtmlLikeText(20u << 20);
  std::filesystem::path plainFile = dir.WriteFile("large.htm", large);
  std::vector<std::uint8_t> stored = EncodeContentStream(1.9, large, StreamEncoding::Both);
};

Book& SharedBook() {
  static Book book;
  return book;
}

LargeStream& SharedLargeStream() {
  static LargeStream largeStream;
  return largeStream;
}

// Open, settings, password (already given), walk, decode: argument 0 is a
// page of 1000 bytes, 1 one of 3000.
void BM_SmallPageOfAPackage(benchmark::State& state) {
  const std::u16string url =
      UrlOf(SharedBook().package, state.range(0) == 0 ? u"/pages/tiny.htm" : u"/pages/small.htm");
  for (auto _ : state) benchmark::DoNotOptimize(Fetch(url).body.size());
}
BENCHMARK(BM_SmallPageOfAPackage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_LargeStreamThroughTheRequest(benchmark::State& state) {
  const std::u16string url = UrlOf(SharedLargeStream().package, u"/large.htm");
  for (auto _ : state) benchmark::DoNotOptimize(Fetch(url, 1u << 20).body.size());
  state.SetBytesProcessed(state.iterations() * SharedLargeStream().large.size());
}
BENCHMARK(BM_LargeStreamThroughTheRequest)->Unit(benchmark::kMillisecond);

void BM_LargePlainFileThroughTheRequest(benchmark::State& state) {
  const std::u16string url = UrlOf(SharedLargeStream().plainFile);
  for (auto _ : state) benchmark::DoNotOptimize(Fetch(url, 1u << 20).body.size());
  state.SetBytesProcessed(state.iterations() * SharedLargeStream().large.size());
}
BENCHMARK(BM_LargePlainFileThroughTheRequest)->Unit(benchmark::kMillisecond);

// Only the CPU work of the large stream: splay decoding and unscrambling.
void BM_LargeStreamDecodingAlone(benchmark::State& state) {
  const std::vector<std::uint8_t>& stored = SharedLargeStream().stored;
  for (auto _ : state) {
    MemoryStream plain(0, 4096, nullptr);
    DecodeContentStream(kFirstVersionWithHeader, stored, plain);
    benchmark::DoNotOptimize(plain.Size());
  }
  state.SetBytesProcessed(state.iterations() * SharedLargeStream().large.size());
}
BENCHMARK(BM_LargeStreamDecodingAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
