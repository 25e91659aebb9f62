// Throughput of the codec pieces that every served stream goes through: the
// splay-tree coder both ways (against a plain bit-by-bit decoder), the
// unscrambler, and the memory stream filled the way the package reader fills it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/memory_stream.h"
#include "codec/splay_decoder.h"
#include "codec/splay_encoder.h"
#include "tests/codec/plain_splay_coder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPageTextBytes = 8u << 20;
constexpr std::size_t kScrambledBytes = 8u << 20;
constexpr std::size_t kFillBytes = 64u << 20;
constexpr std::size_t kReadChunk = 2000;

class Random {
 public:
  explicit Random(std::uint32_t seed) : x(seed) {}
  std::uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  template <std::size_t N>
  const char* Pick(const char* const (&words)[N]) {
    return words[Next() % N];
  }

 private:
  std::uint32_t x;
};

// Deterministic HTML-like pages: nested tags with attributes around text from
// a small vocabulary, which is what compressed content streams mostly hold.
Bytes MakePageText(std::size_t bytes) {
  static const char* const kTags[] = {"p", "div", "span", "li", "td", "h2", "em", "b"};
  static const char* const kAttributes[] = {"class", "id", "style", "title", "align"};
  static const char* const kValues[] = {"main",          "note",   "left", "chapter",
                                        "color:#336699", "center", "toc",  "figure"};
  static const char* const kWords[] = {"the",     "package", "stream", "page",  "of",      "and",
                                       "a",       "to",      "in",     "is",    "with",    "guide",
                                       "chapter", "figure",  "shows",  "open",  "browser", "file",
                                       "storage", "text",    "link",   "index", "see",     "for"};
  Random random(20240601);
  std::string text = "<html><head><title>guide</title></head><body>\n";
  while (text.size() < bytes) {
    const char* tag = random.Pick(kTags);
    text += '<';
    text += tag;
    for (std::uint32_t n = random.Next() % 3; n > 0; --n) {
      text += ' ';
      text += random.Pick(kAttributes);
      text += "=\"";
      text += random.Pick(kValues);
      text += '"';
    }
    text += '>';
    for (std::uint32_t n = 3 + random.Next() % 20; n > 0; --n) {
      text += random.Pick(kWords);
      text += n == 1 ? "" : " ";
    }
    if (random.Next() % 4 == 0) {
      text += " <a href=\"";
      text += random.Pick(kWords);
      text += ".htm\">";
      text += random.Pick(kWords);
      text += "</a>";
    }
    text += "</";
    text += tag;
    text += ">\n";
  }
  text.resize(bytes);
  return Bytes(text.begin(), text.end());
}

// The decoder as the algorithm reads most plainly, one call per bit, behind
// the stream interface that the tuned one has: the baseline for the walk.
class PlainSplayDecoder {
 public:
  void Decode(MemoryStream& in, MemoryStream& out) {
    const auto position = static_cast<std::size_t>(in.Position());
    const plain_splay::Decoded decoded = plain_splay::Decode(
        std::span(in.Data() + position, static_cast<std::size_t>(in.Size()) - position));
    in.SetPosition(position + decoded.consumed);
    out.Write(decoded.output.data(), static_cast<ULONG>(decoded.output.size()), nullptr);
  }
};

struct CompressedPages {
  Bytes plain;
  Bytes encoded;
};

// The pages to code: the file that AMBREL_BENCH_PAGES names (real HTML, as
// scripts/bench-codec gathers it), or generated ones.
Bytes PageTextToCode() {
  const char* path = std::getenv("AMBREL_BENCH_PAGES");
  if (path == nullptr || *path == '\0') return MakePageText(kPageTextBytes);
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const CompressedPages& Pages() {
  static const CompressedPages pages = [] {
    CompressedPages p;
    p.plain = PageTextToCode();
    p.encoded = SplayEncode(p.plain);
    return p;
  }();
  return pages;
}

void FillStream(MemoryStream& stream, const Bytes& bytes) {
  stream.Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
  stream.Rewind();
}

bool HoldsExactly(const MemoryStream& stream, const Bytes& bytes) {
  return stream.Size() == bytes.size() &&
         std::memcmp(stream.Data(), bytes.data(), bytes.size()) == 0;
}

// Runs one decoder over the encoded pages; the output stream keeps its memory
// between rounds so that the figure is the decoding alone.
template <typename Decoder>
void DecodePages(benchmark::State& state) {
  const CompressedPages& pages = Pages();
  MemoryStream in(0, 4096, nullptr);
  MemoryStream out(0, 4096, nullptr);
  FillStream(in, pages.encoded);
  for (auto _ : state) {
    in.Rewind();
    out.Rewind();
    Decoder decoder;
    decoder.Decode(in, out);
    benchmark::DoNotOptimize(out.Data());
  }
  if (!HoldsExactly(out, pages.plain)) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages.plain.size()));
  state.counters["ratio"] = static_cast<double>(pages.encoded.size()) / pages.plain.size();
}

void BM_SplayDecode(benchmark::State& state) { DecodePages<SplayDecoder>(state); }
void BM_SplayDecodePlain(benchmark::State& state) { DecodePages<PlainSplayDecoder>(state); }
// A round takes a quarter of a second or more; a few of them steady the figure.
BENCHMARK(BM_SplayDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SplayDecodePlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The pages fed to the decoder in pieces of stored bytes and drained in
// pieces of plain ones, as a content stream read from storage is decoded.
void BM_SplayDecodeInPieces(benchmark::State& state) {
  const CompressedPages& pages = Pages();
  const auto piece = static_cast<std::size_t>(state.range(0));
  Bytes room(16 * 1024);
  std::size_t produced = 0;
  for (auto _ : state) {
    SplayDecoder decoder;
    produced = 0;
    for (std::size_t at = 0; at < pages.encoded.size(); at += piece) {
      const std::size_t n = std::min(piece, pages.encoded.size() - at);
      std::span<const std::uint8_t> rest(pages.encoded.data() + at, n);
      SplayDecoder::Result result;
      do {
        result = decoder.Decode(rest, room, at + n < pages.encoded.size());
        rest = rest.subspan(result.consumed);
        produced += result.produced;
        benchmark::DoNotOptimize(room.data());
      } while (result.status == DecodeStatus::kOutputFull);
    }
  }
  if (produced != pages.plain.size()) state.SkipWithError("decoded size differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages.plain.size()));
}
BENCHMARK(BM_SplayDecodeInPieces)->Arg(4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SplayEncode(benchmark::State& state) {
  const CompressedPages& pages = Pages();
  SplayEncoder encoder;
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes encoded = encoder.Encode(pages.plain);
    size = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  if (size != pages.encoded.size()) state.SkipWithError("encoded size differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages.plain.size()));
}
BENCHMARK(BM_SplayEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Unscramble(benchmark::State& state) {
  Bytes stored(kScrambledBytes);
  Random random(7);
  for (auto& b : stored) b = static_cast<std::uint8_t>(random.Next());
  MemoryStream in(0, 4096, nullptr);
  MemoryStream out(0, 4096, nullptr);
  FillStream(in, stored);
  const char* key = ContentKey();
  for (auto _ : state) {
    out.Rewind();
    Unscramble(in, out, key);
    benchmark::DoNotOptimize(out.Data());
  }
  if (out.Size() != stored.size()) state.SkipWithError("unscrambled size differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored.size()));
}
BENCHMARK(BM_Unscramble)->Unit(benchmark::kMillisecond);

// Fills a fresh stream with 2000-byte Writes, as the package reader does, and
// copies the same chunks into a fresh plain buffer; both pay for touching new
// pages. The counter `stream_vs_memcpy` is the ratio of their times.
void BM_StreamFillAgainstMemcpy(benchmark::State& state) {
  std::uint8_t chunk[kReadChunk];
  for (std::size_t i = 0; i < kReadChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  using Clock = std::chrono::steady_clock;
  Clock::duration streamTime{};
  Clock::duration memcpyTime{};
  for (auto _ : state) {
    const auto streamStart = Clock::now();
    {
      MemoryStream stream(0, 4096, nullptr);
      for (std::size_t done = 0; done < kFillBytes; done += kReadChunk) {
        const std::size_t n = std::min(kReadChunk, kFillBytes - done);
        stream.Write(chunk, static_cast<ULONG>(n), nullptr);
      }
      benchmark::DoNotOptimize(stream.Data());
      benchmark::ClobberMemory();
    }
    const auto copyStart = Clock::now();
    {
      const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFillBytes);
      for (std::size_t done = 0; done < kFillBytes; done += kReadChunk) {
        const std::size_t n = std::min(kReadChunk, kFillBytes - done);
        std::memcpy(buffer.get() + done, chunk, n);
      }
      benchmark::DoNotOptimize(buffer.get());
      benchmark::ClobberMemory();
    }
    const auto copyEnd = Clock::now();
    streamTime += copyStart - streamStart;
    memcpyTime += copyEnd - copyStart;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double filled = static_cast<double>(state.iterations()) * kFillBytes;
  state.counters["stream_GBps"] = filled / seconds(streamTime) / 1e9;
  state.counters["memcpy_GBps"] = filled / seconds(memcpyTime) / 1e9;
  state.counters["stream_vs_memcpy"] = seconds(streamTime) / seconds(memcpyTime);
}
BENCHMARK(BM_StreamFillAgainstMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
