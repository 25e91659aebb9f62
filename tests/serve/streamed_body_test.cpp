// `ambrel serve` sends a large stream as it decodes it: the first bytes go
// out before the decode ends, the body comes chunked and byte for byte as the
// package holds it, and the cache keeps it for the next client; a stream
// found damaged after bytes went out ends its connection without the last
// chunk, so that no client takes it for whole. A body still being made has
// no size: a Range on a stream not yet decoded is answered from its whole
// decode, as before, and an HTTP/1.0 client, which gets no chunks, gets the
// whole body with its length. A password package's stream goes out the same
// way once its password is given, and is kept by no cache. A page whose
// stored bytes end within the first slice is read once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "tests/serve/serve_checks.h"
#include "tests/serve/serve_process.h"
#include "tests/support/compound_file_bytes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kStreamBytes = 3 * kMiB;
constexpr std::size_t kPageBytes = 160 * 1024;

// Bytes that do not compress, so that the stored stream is as long as the
// plain one and far past the first slice.
std::string NoiseOf(std::uint32_t seed, std::size_t size) {
  std::mt19937 noise(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(noise() & 0xFF);
  return bytes;
}

// A package of `streams` beside a small start page, each both encoded.
void WritePackage(const fs::path& path, std::vector<std::pair<std::u16string, std::string>> streams,
                  const std::u16string& password = u"") {
  streams.insert(streams.begin(), {u"index.htm", "<p>small</p>"});
  WriteServedPackage(path, u"index.htm", streams, password);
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

// The answer's head without its date: what two answers of one body share.
std::string HeadWithoutDate(const std::string& answer) {
  std::string head;
  std::size_t at = 0;
  const std::size_t end = answer.find("\r\n\r\n");
  while (at < end) {
    const std::size_t next = answer.find("\r\n", at);
    const std::string line = answer.substr(at, next - at);
    if (!line.starts_with("Date:")) head += line + "\n";
    at = next + 2;
  }
  return head;
}

std::string RequestOn(const std::pair<std::string, std::string>& origin, const std::string& method,
                      const std::string& target, const std::string& extra = "",
                      const std::string& version = "HTTP/1.1") {
  return method + " " + target + " " + version + "\r\nHost: " + origin.first +
         "\r\nCookie: " + origin.second + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// A client that reads the start of an answer and then stops reading, with a
// small receive buffer, so that the server's pipe fills behind it.
class StalledClient {
 public:
  StalledClient(int port, const std::string& request) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    const int small = 8 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  ~StalledClient() { close(fd_); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

  // Reads until `count` bytes came, the connection ended, or `wait` passed.
  std::string Read(std::size_t count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wanted{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t read = recv(fd_, buffer, sizeof buffer, 0);
      if (read <= 0) break;
      got.append(buffer, static_cast<std::size_t>(read));
    }
    return got;
  }

 private:
  int fd_;
};

class StreamedBodyTest : public testing::Test {
 protected:
  void SetUp() override {
    WritePackage(root_.Path() / "big.amb",
                 {{u"big.bin", big_}, {u"other.bin", other_}, {u"page.htm", page_}});
    WritePackage(root_.Path() / "cut.amb", {{u"big.bin", big_}});
    WritePackage(root_.Path() / "locked.amb", {{u"big.bin", big_}, {u"page.htm", page_}}, u"reef");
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

  // The answer to `target` while the decode is held after its first slice:
  // chunked, the start of the big stream and no last chunk.
  std::string HeldStartOf(const std::pair<std::string, std::string>& origin,
                          const std::string& target) {
    const std::string early = RawExchange(server_->Port(), RequestOn(origin, "GET", target),
                                          std::chrono::milliseconds(1500));
    EXPECT_EQ(StatusOf(early), 200);
    EXPECT_EQ(HeaderOf(early, "Transfer-Encoding"), "chunked");
    bool whole = true;
    const std::string start = BodyOfAnswer(early, &whole);
    EXPECT_FALSE(whole);
    EXPECT_FALSE(start.empty());
    EXPECT_TRUE(big_.starts_with(start)) << start.size() << " bytes";
    return early;
  }

  const TempDir root_;
  const TempDir scratch_;
  const fs::path hold_ = scratch_.Path() / "hold";
  const std::string big_ = NoiseOf(1, kStreamBytes);
  const std::string other_ = NoiseOf(2, kStreamBytes);
  // A page whose stored bytes end within the first slice.
  const std::string page_ = NoiseOf(3, kPageBytes);
  std::unique_ptr<ServeProcess> server_;
  std::unique_ptr<Browsing> browser_;
};

TEST_F(StreamedBodyTest, TheFirstBytesGoOutBeforeTheDecodeEndsAndTheWholeBodyLandsInTheCache) {
  const auto origin = browser_->Enter("/big.amb/big.bin");
  ASSERT_TRUE(origin);
  // Held after its first slice: what arrives is the start of the body and
  // no last chunk.
  HeldStartOf(*origin, "/big.amb/big.bin");
  bool whole = false;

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

TEST_F(StreamedBodyTest, APasswordPackagesStreamGoesOutAsItDecodesOnceItsPasswordIsGiven) {
  // No password, or a wrong one, gets the form as before: never a byte of
  // the body.
  const std::string target = "/locked.amb/big.bin";
  for (const std::string& refused : {target, target + "?ambpswd=wrong"}) {
    const std::string answer = browser_->Raw("GET", refused);
    EXPECT_EQ(StatusOf(answer), 401) << refused;
    EXPECT_NE(answer.find("type=\"password\""), std::string::npos) << refused;
    EXPECT_EQ(HeaderOf(answer, "Transfer-Encoding"), "") << refused;
    EXPECT_EQ(HeaderOf(answer, "Cache-Control"), "no-store") << refused;
  }
  // A post is answered from the password alone, the stream not decoded:
  // the held decodes do not hold it.
  EXPECT_EQ(PostPassword(*browser_, target, "wrong"), 403);
  ASSERT_EQ(PostPassword(*browser_, target, "reef"), 303);

  // Held after its first slice: the start of the body went out.
  const auto origin = browser_->Enter(target);
  ASSERT_TRUE(origin);
  EXPECT_EQ(HeaderOf(HeldStartOf(*origin, target), "Cache-Control"), "no-store");
  bool whole = false;

  fs::remove(hold_);
  const fs::path passwordFile = scratch_.Path() / "password";
  std::ofstream(passwordFile) << "reef\n";
  const std::optional<std::string> cat =
      ToolOutput({"cat", (root_.Path() / "locked.amb").string(), "big.bin", "--password-file",
                  passwordFile.string()});
  ASSERT_TRUE(cat);
  // What a password guards is kept by no cache: each fetch decodes it anew.
  for (int fetch = 0; fetch < 2; ++fetch) {
    const std::string streamed = browser_->Raw("GET", target);
    EXPECT_EQ(StatusOf(streamed), 200) << fetch;
    EXPECT_EQ(HeaderOf(streamed, "Transfer-Encoding"), "chunked") << fetch;
    EXPECT_EQ(HeaderOf(streamed, "Cache-Control"), "no-store") << fetch;
    EXPECT_TRUE(BodyOfAnswer(streamed, &whole) == *cat) << fetch << ": not what 'ambrel cat' gives";
    EXPECT_TRUE(whole) << fetch;
  }
  // Another browser has given no password.
  Browsing stranger(server_->Port(), server_->OpenSession());
  const std::string form = stranger.Raw("GET", target);
  EXPECT_EQ(StatusOf(form), 401);
  EXPECT_EQ(form.find(big_.substr(0, 64)), std::string::npos);
}

TEST_F(StreamedBodyTest, AColdSmallPageIsReadOnceAndAnsweredAsTheCoreAnswersIt) {
  fs::remove(hold_);
  ASSERT_EQ(PostPassword(*browser_, "/locked.amb/page.htm", "reef"), 303);
  for (const char* package : {"big.amb", "locked.amb"}) {
    SCOPED_TRACE(package);
    const std::string target = std::string("/") + package + "/page.htm";
    // The package is open already, its session entered, and nothing else
    // is being read: what the server reads next is the page.
    const auto origin = browser_->Enter(target);
    ASSERT_TRUE(origin);
    ASSERT_EQ(StatusOf(browser_->Raw("GET", std::string("/") + package + "/index.htm")), 200);
    ASSERT_TRUE(WaitUntilReadsSettle(server_->Pid()));
    const std::uint64_t before = BytesReadBy(server_->Pid());
    const std::string cold = RawExchange(server_->Port(), RequestOn(*origin, "GET", target));
    const std::uint64_t read = BytesReadBy(server_->Pid()) - before;
    EXPECT_EQ(StatusOf(cold), 200);
    EXPECT_EQ(HeaderOf(cold, "Content-Type"), "text/html");
    EXPECT_EQ(HeaderOf(cold, "Content-Length"), std::to_string(kPageBytes));
    EXPECT_FALSE(HeaderOf(cold, "ETag").empty());
    EXPECT_TRUE(BodyOfAnswer(cold) == page_);
    EXPECT_GE(read, kPageBytes) << "the page's stored bytes are read";
    EXPECT_LT(read, kPageBytes * 3 / 2) << "read twice";
    // The next answer, the cache's (a password's page is kept by none, and
    // decoded again), is the same head for head.
    const std::string warm = RawExchange(server_->Port(), RequestOn(*origin, "GET", target));
    EXPECT_EQ(HeadWithoutDate(warm), HeadWithoutDate(cold));
    EXPECT_TRUE(BodyOfAnswer(warm) == page_);
  }
}

TEST_F(StreamedBodyTest, AnHttp10ClientGetsTheWholeBodyWithItsLength) {
  fs::remove(hold_);
  // It gets no chunks: a streamed body cut short would look whole to it.
  const auto origin = browser_->Enter("/big.amb/big.bin");
  ASSERT_TRUE(origin);
  const std::string whole =
      RawExchange(server_->Port(), RequestOn(*origin, "GET", "/big.amb/big.bin", "", "HTTP/1.0"));
  EXPECT_EQ(StatusOf(whole), 200);
  EXPECT_EQ(HeaderOf(whole, "Transfer-Encoding"), "");
  EXPECT_EQ(HeaderOf(whole, "Content-Length"), std::to_string(kStreamBytes));
  EXPECT_TRUE(BodyOfAnswer(whole) == big_);
  // A stream damaged past its first slice is no body for it at all.
  const auto cut = browser_->Enter("/cut.amb/big.bin");
  ASSERT_TRUE(cut);
  const std::string damaged =
      RawExchange(server_->Port(), RequestOn(*cut, "GET", "/cut.amb/big.bin", "", "HTTP/1.0"));
  EXPECT_NE(StatusOf(damaged), 200) << damaged.substr(0, 300);
  EXPECT_FALSE(big_.starts_with(BodyOfAnswer(damaged).substr(0, 64)));
}

// A stop cuts a body whose client stopped reading at once, instead of
// waiting for the connection's idle timeout (or, natively, for the bound on
// stopping that then ends the process): the client sees the start of the
// body and no last chunk.
TEST_F(StreamedBodyTest, AStopCutsABodyWhoseClientStoppedReading) {
  const std::string huge = NoiseOf(4, 8 * kMiB);
  WritePackage(root_.Path() / "huge.amb", {{u"huge.bin", huge}});
  fs::remove(hold_);
  const auto origin = browser_->Enter("/huge.amb/huge.bin");
  ASSERT_TRUE(origin);
  StalledClient client(server_->Port(), RequestOn(*origin, "GET", "/huge.amb/huge.bin"));
  std::string answer = client.Read(64 * 1024, std::chrono::seconds(20));
  ASSERT_EQ(StatusOf(answer), 200);
  // The decode goes on until the pipe and the sockets are full.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(server_->Stop(), 0);
  // The server stopped whole: it did not wait for the stalled client until
  // its bound on stopping ended the process without its answers.
  EXPECT_NE(server_->Log().find("ambrel serve: stopped\n"), std::string::npos) << server_->Log();
  EXPECT_EQ(server_->Log().find("abandoned"), std::string::npos) << server_->Log();
  answer += client.Read(huge.size() * 2, std::chrono::seconds(5));
  bool whole = true;
  const std::string body = BodyOfAnswer(answer, &whole);
  EXPECT_FALSE(whole);
  EXPECT_LT(body.size(), huge.size());
  EXPECT_TRUE(huge.starts_with(body));
}

}  // namespace
