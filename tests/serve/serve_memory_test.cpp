// `ambrel serve --memory-mb`: a stream that decodes to more than the budget
// lets one body hold is streamed within it, behind a password too, or, where
// it must be held whole (a range), gets a clear refusal while the package's small pages
// still answer, and under parallel load every answer is either whole or a
// refusal to come back later, never a body cut where memory ran out.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tests/serve/serve_process.h"
#include "tests/support/package_settings.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1 << 20;
constexpr char kPassword[] = "reef";
// Five streams that fit the budget of 8 MiB one at a time (at most 7 MiB for
// one body), not two at once.
constexpr int kLargeStreams = 5;
constexpr std::size_t kLargeBytes = 4 * kMiB;
constexpr int kSmallPages = 12;

std::string RunOf(char c, std::size_t size) { return std::string(size, c); }

std::string SmallPage(int i) { return "<p>small page " + std::to_string(i) + "</p>"; }

std::string LargeName(int i) { return "large" + std::to_string(i) + ".bin"; }

// The streams that decode large are a run of one byte, compressed alone: a
// few hundred KB stored for several MB decoded.
void WritePackage(const fs::path& path, const std::u16string& password,
                  const std::vector<std::pair<std::u16string, std::string>>& small,
                  const std::vector<std::pair<std::u16string, std::string>>& large) {
  PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"index.htm", password));
  for (const auto& [inner, text] : small) {
    ASSERT_EQ(writer.AddStream(inner, Bytes(text), StreamEncoding::Both), S_OK);
  }
  for (const auto& [inner, text] : large) {
    ASSERT_EQ(writer.AddStream(inner, Bytes(text), StreamEncoding::Compress), S_OK);
  }
  ASSERT_EQ(writer.Commit(), S_OK);
}

std::u16string Wide(const std::string& text) { return {text.begin(), text.end()}; }

class ServeMemoryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    scratch_ = std::make_unique<TempDir>();
    std::vector<std::pair<std::u16string, std::string>> small = {{u"index.htm", SmallPage(-1)}};
    for (int i = 0; i < kSmallPages; ++i) {
      small.emplace_back(Wide("p" + std::to_string(i) + ".htm"), SmallPage(i));
    }
    std::vector<std::pair<std::u16string, std::string>> large = {
        {u"huge.bin", RunOf('h', 8 * kMiB)}};
    for (int i = 0; i < kLargeStreams; ++i) {
      large.emplace_back(Wide(LargeName(i)), RunOf(static_cast<char>('a' + i), kLargeBytes));
    }
    WritePackage(root_->Path() / "big.amb", u"", small, large);
    WritePackage(root_->Path() / "locked.amb", Wide(kPassword), {{u"index.htm", "locked"}},
                 {{u"huge.bin", RunOf('l', 8 * kMiB)}});
    if (HasFatalFailure()) return;
    server_ = std::make_unique<ServeProcess>(root_->Path(), scratch_->Path(), 0,
                                             std::vector<std::string>{"--memory-mb", "8"});
  }
  static void TearDownTestSuite() {
    server_.reset();
    scratch_.reset();
    root_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(server_ && server_->Started()) << (server_ ? server_->Output() : "no server");
  }

  static Browsing& Browser() {
    static Browsing browsing(server_->Port(), server_->OpenSession());
    return browsing;
  }

  static std::string Get(const std::string& target) { return Browser().Raw("GET", target); }

  static std::unique_ptr<TempDir> root_;
  static std::unique_ptr<TempDir> scratch_;
  static std::unique_ptr<ServeProcess> server_;
};

std::unique_ptr<TempDir> ServeMemoryTest::root_;
std::unique_ptr<TempDir> ServeMemoryTest::scratch_;
std::unique_ptr<ServeProcess> ServeMemoryTest::server_;

TEST_F(ServeMemoryTest, AStreamLargerThanTheBudgetIsStreamedWithinItOrRefusedWhenHeldWhole) {
  // Sent as it decodes, a stream holds a few slices of the budget, however
  // long it is.
  const std::string streamed = Get("/big.amb/huge.bin");
  EXPECT_EQ(StatusOf(streamed), 200);
  bool whole = false;
  EXPECT_TRUE(BodyOfAnswer(streamed, &whole) == RunOf('h', 8 * kMiB));
  EXPECT_TRUE(whole);
  // So is one behind a password, once the password is given.
  const std::string target = std::string("/locked.amb/huge.bin?ambpswd=") + kPassword;
  const std::string locked = Get(target);
  EXPECT_EQ(StatusOf(locked), 200) << target;
  EXPECT_TRUE(BodyOfAnswer(locked, &whole) == RunOf('l', 8 * kMiB)) << target;
  EXPECT_TRUE(whole) << target;
  // A range needs the body's size, which only its whole decode gives: that
  // body must fit the budget.
  for (const std::string& whole : {std::string("/big.amb/huge.bin"), target}) {
    const std::string answer = Browser().Raw("GET", whole, "Range: bytes=0-9\r\n");
    EXPECT_EQ(StatusOf(answer), 507) << whole;
    EXPECT_NE(answer.find("memory budget"), std::string::npos) << whole;
    EXPECT_NE(answer.find("--memory-mb"), std::string::npos) << whole;
    EXPECT_EQ(HeaderOf(answer, "Retry-After"), "") << whole << ": asking again will not help";
  }
  const std::string page = Get("/big.amb/index.htm");
  EXPECT_EQ(StatusOf(page), 200);
  EXPECT_EQ(BodyOfAnswer(page), SmallPage(-1));
  // A body that fits is served whole.
  const std::string fits = Get("/big.amb/" + LargeName(0));
  EXPECT_EQ(StatusOf(fits), 200);
  EXPECT_EQ(BodyOfAnswer(fits), RunOf('a', kLargeBytes));
}

TEST_F(ServeMemoryTest, UnderParallelLoadEveryAnswerIsWholeOrBusyAndSmallPagesAnswer) {
  Browser().Enter("/big.amb/index.htm");
  std::vector<std::future<std::string>> large;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kLargeStreams; ++i) {
      large.push_back(
          std::async(std::launch::async, [i] { return Get("/big.amb/" + LargeName(i)); }));
    }
  }
  std::vector<std::future<std::string>> small;
  for (int i = 0; i < kSmallPages; ++i) {
    small.push_back(std::async(std::launch::async,
                               [i] { return Get("/big.amb/p" + std::to_string(i) + ".htm"); }));
  }

  int whole = 0;
  for (std::size_t n = 0; n < large.size(); ++n) {
    const std::string answer = large[n].get();
    const int i = static_cast<int>(n) % kLargeStreams;
    if (StatusOf(answer) == 503) {
      EXPECT_EQ(HeaderOf(answer, "Retry-After"), "1") << i;
      EXPECT_NE(answer.find("--memory-mb"), std::string::npos) << i;
      continue;
    }
    ASSERT_EQ(StatusOf(answer), 200) << i;
    EXPECT_TRUE(BodyOfAnswer(answer) == RunOf(static_cast<char>('a' + i), kLargeBytes))
        << i << ": a body of " << BodyOfAnswer(answer).size() << " bytes";
    ++whole;
  }
  EXPECT_GE(whole, 1) << "one request at a time may wait for memory, so one is always made";
  for (int i = 0; i < kSmallPages; ++i) {
    const std::string answer = small[i].get();
    EXPECT_EQ(StatusOf(answer), 200) << i;
    EXPECT_EQ(BodyOfAnswer(answer), SmallPage(i));
  }
}

TEST(ServeMemoryOptions, TheBudgetMustBeANumberOfMegabytesAndBoundsTheCache) {
  const TempDir root;
  EXPECT_EQ(RunToolQuietly({"serve", "--root", root.Path().string(), "--memory-mb", "0"}), 1);
  EXPECT_EQ(RunToolQuietly({"serve", "--root", root.Path().string(), "--memory-mb", "x"}), 1);
  for (const char* turns : {"0", "65", "x"}) {
    EXPECT_EQ(RunToolQuietly({"serve", "--root", root.Path().string(), "--large-decodes", turns}),
              1)
        << turns;
  }
  const TempDir scratch;
  ServeProcess server(root.Path(), scratch.Path(), 0, {"--memory-mb", "4", "--cache-mb", "64"});
  ASSERT_TRUE(server.Started()) << server.Output();
  EXPECT_NE(server.Log().find("--cache-mb 64 is more than --memory-mb 4"), std::string::npos)
      << server.Log();
}

}  // namespace
