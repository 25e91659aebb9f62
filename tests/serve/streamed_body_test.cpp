// `ambrel serve` sends a large stream as it decodes it: the first bytes go
// out before the decode ends, the body comes chunked and byte for byte as the
// package holds it, and the cache keeps it for the next client; a stream
// found damaged after bytes went out ends its connection without the last
// chunk, so that no client takes it for whole. A body still being made has
// no size: a Range on a stream not yet decoded is answered from its whole
// decode, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "package/package_writer.h"
#include "tests/serve/serve_process.h"
#include "tests/support/compound_file_bytes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kStreamBytes = 3 * kMiB;

// Bytes that do not compress, so that the stored stream is as long as the
// plain one and far past the first slice.
std::string NoiseOf(std::uint32_t seed, std::size_t size) {
  std::mt19937 noise(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(noise() & 0xFF);
  return bytes;
}

void WritePackage(const fs::path& path,
                  const std::vector<std::pair<std::u16string, std::string>>& streams) {
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"index.htm";
  PackageWriter writer(path.u16string().c_str(), settings);
  ASSERT_EQ(writer.AddStream(u"index.htm", Bytes("<p>small</p>"), StreamEncoding::Both), S_OK);
  for (const auto& [name, text] : streams) {
    ASSERT_EQ(writer.AddStream(name, Bytes(text), StreamEncoding::Both), S_OK);
  }
  ASSERT_EQ(writer.Commit(), S_OK);
}

// Ends the chain of sectors of stream `name` after `keptSectors`, as a
// damaged allocation table would: the stream's directory entry still claims
// its whole size.
void CutChain(const fs::path& path, const std::u16string& name, std::uint32_t keptSectors) {
  const std::uint32_t start = [&] {
    const CompoundFileBytes file(path);
    return file.Get(file.EntryNamed(name), CompoundFileBytes::kStartSector);
  }();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, &bytes.at(at), 4);
    return value;
  };
  ASSERT_EQ(bytes.at(0x1E), 9) << "512-byte sectors";
  const auto tableEntry = [&](std::uint32_t sector) {
    const std::uint32_t tableSector = u32(0x4C + 4 * (sector / 128));
    return static_cast<std::size_t>(tableSector + 1) * 512 + 4 * (sector % 128);
  };
  std::uint32_t sector = start;
  for (std::uint32_t i = 1; i < keptSectors; ++i) sector = u32(tableEntry(sector));
  const std::uint32_t endOfChain = 0xFFFFFFFE;
  std::memcpy(&bytes.at(tableEntry(sector)), &endOfChain, 4);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string RequestOn(const std::pair<std::string, std::string>& origin, const std::string& method,
                      const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + origin.first +
         "\r\nCookie: " + origin.second + "\r\n" + extra + "Connection: close\r\n\r\n";
}

class StreamedBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    WritePackage(root_.Path() / "big.amb", {{u"big.bin", big_}, {u"other.bin", other_}});
    WritePackage(root_.Path() / "cut.amb", {{u"big.bin", big_}});
    if (HasFatalFailure()) return;
    CutChain(root_.Path() / "cut.amb", u"big.bin", 2048);
    if (HasFatalFailure()) return;
    std::ofstream(hold_).put('x');
    server_ = std::make_unique<ServeProcess>(
        root_.Path(), scratch_.Path(), 0, std::vector<std::string>{},
        std::vector<std::string>{"AMBREL_SERVE_HOLD_LARGE=" + hold_.string()});
    ASSERT_TRUE(server_->Started()) << server_->Output();
    browser_ = std::make_unique<Browsing>(server_->Port(), server_->OpenSession());
  }

  const TempDir root_;
  const TempDir scratch_;
  const fs::path hold_ = scratch_.Path() / "hold";
  const std::string big_ = NoiseOf(1, kStreamBytes);
  const std::string other_ = NoiseOf(2, kStreamBytes);
  std::unique_ptr<ServeProcess> server_;
  std::unique_ptr<Browsing> browser_;
};

TEST_F(StreamedBodyTest, TheFirstBytesGoOutBeforeTheDecodeEndsAndTheWholeBodyLandsInTheCache) {
  const auto origin = browser_->Enter("/big.amb/big.bin");
  ASSERT_TRUE(origin);
  // Held after its first slice: what arrives is the start of the body and
  // no last chunk.
  const std::string early =
      RawExchange(server_->Port(), RequestOn(*origin, "GET", "/big.amb/big.bin"),
                  std::chrono::milliseconds(1500));
  EXPECT_EQ(StatusOf(early), 200);
  EXPECT_EQ(HeaderOf(early, "Transfer-Encoding"), "chunked");
  bool whole = true;
  const std::string start = BodyOfAnswer(early, &whole);
  EXPECT_FALSE(whole);
  EXPECT_FALSE(start.empty());
  EXPECT_TRUE(big_.starts_with(start)) << start.size() << " bytes";

  fs::remove(hold_);
  const std::string streamed = browser_->Raw("GET", "/big.amb/big.bin");
  EXPECT_EQ(StatusOf(streamed), 200);
  EXPECT_EQ(HeaderOf(streamed, "Content-Type"), "application/octet-stream");
  const std::string tag = HeaderOf(streamed, "ETag");
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(HeaderOf(streamed, "X-Content-Type-Options"), "nosniff");
  const std::optional<std::string> cat =
      ToolOutput({"cat", (root_.Path() / "big.amb").string(), "big.bin"});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(BodyOfAnswer(streamed, &whole) == *cat) << "the body is what 'ambrel cat' gives";
  EXPECT_TRUE(whole);

  // The next client gets it from memory: its size known, ranges taken. The
  // cache takes it as the decode ends, just after the last chunk.
  std::string cached;
  for (int tries = 0; tries < 50; ++tries) {
    cached = browser_->Raw("GET", "/big.amb/big.bin");
    if (HeaderOf(cached, "Transfer-Encoding").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(HeaderOf(cached, "Content-Length"), std::to_string(kStreamBytes));
  EXPECT_EQ(HeaderOf(cached, "ETag"), tag);
  EXPECT_TRUE(BodyOfAnswer(cached) == big_);
  const std::string part = browser_->Raw("GET", "/big.amb/big.bin", "Range: bytes=10-19\r\n");
  EXPECT_EQ(StatusOf(part), 206);
  EXPECT_EQ(BodyOfAnswer(part), big_.substr(10, 10));
  // The body the cache keeps holds no turn: the one turn decodes the next.
  const std::string next = browser_->Raw("GET", "/big.amb/other.bin");
  EXPECT_TRUE(BodyOfAnswer(next, &whole) == other_);
  EXPECT_TRUE(whole);
}

TEST_F(StreamedBodyTest, HeadIsAnsweredWithoutDecodingAndARangeFromTheWholeDecode) {
  fs::remove(hold_);
  const std::string head = browser_->Raw("HEAD", "/big.amb/other.bin");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(HeaderOf(head, "Content-Type"), "application/octet-stream");
  EXPECT_FALSE(HeaderOf(head, "ETag").empty());
  EXPECT_EQ(BodyOfAnswer(head), "");
  // A client whose copy is current gets 304, the decode given up.
  const std::string unchanged = browser_->Raw("GET", "/big.amb/other.bin",
                                              "If-None-Match: " + HeaderOf(head, "ETag") + "\r\n");
  EXPECT_EQ(StatusOf(unchanged), 304);

  // A range is for media being sought: the stream is decoded whole, as its
  // size must be known, and the range sent from it.
  const std::string ranged = browser_->Raw("GET", "/big.amb/other.bin", "Range: bytes=10-19\r\n");
  EXPECT_EQ(StatusOf(ranged), 206);
  EXPECT_EQ(HeaderOf(ranged, "Content-Range"), "bytes 10-19/" + std::to_string(kStreamBytes));
  EXPECT_EQ(BodyOfAnswer(ranged), other_.substr(10, 10));
}

TEST_F(StreamedBodyTest, AStreamDamagedPastItsFirstSliceEndsWithoutItsLastChunkAndIsNotKept) {
  fs::remove(hold_);
  for (int fetch = 0; fetch < 2; ++fetch) {
    const std::string answer = browser_->Raw("GET", "/cut.amb/big.bin");
    EXPECT_EQ(StatusOf(answer), 200) << fetch;
    bool whole = true;
    const std::string body = BodyOfAnswer(answer, &whole);
    EXPECT_FALSE(whole) << fetch << ": a cut body must never look complete";
    EXPECT_LT(body.size(), big_.size()) << fetch;
    EXPECT_TRUE(big_.starts_with(body)) << fetch;
  }
  EXPECT_NE(server_->Log().find("streamed body of /cut.amb/big.bin cut"), std::string::npos)
      << server_->Log();
}

}  // namespace
