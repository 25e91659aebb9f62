// `ambrel serve` under mixed load: large decodes take a bounded number of
// turns and leave the workers to the pages, so a small page answers while
// more large streams are asked for than there are workers, each of them held
// at its turn; once let go, every large stream comes whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "package/package_writer.h"
#include "tests/serve/serve_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1 << 20;
// More than the server's 16 workers, each larger than a large body.
constexpr int kLargeStreams = 20;
constexpr std::size_t kLargeBytes = 2 * kMiB;

std::string LargeName(int i) { return "large" + std::to_string(i) + ".bin"; }
std::string LargeBody(int i) { return std::string(kLargeBytes, static_cast<char>('a' + i)); }

void WritePackage(const fs::path& path) {
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"index.htm";
  PackageWriter writer(path.u16string().c_str(), settings);
  ASSERT_EQ(writer.AddStream(u"index.htm", Bytes("<p>small</p>"), StreamEncoding::Both), S_OK);
  for (int i = 0; i < kLargeStreams; ++i) {
    const std::string name = LargeName(i);
    ASSERT_EQ(writer.AddStream(std::u16string(name.begin(), name.end()), Bytes(LargeBody(i)),
                               StreamEncoding::Compress),
              S_OK);
  }
  ASSERT_EQ(writer.Commit(), S_OK);
}

TEST(ServeLanes, ASmallPageAnswersWhileLargeDecodesHoldEveryTurn) {
  const TempDir root;
  const TempDir scratch;
  WritePackage(root.Path() / "mixed.amb");
  if (HasFatalFailure()) return;
  const fs::path hold = scratch.Path() / "hold";
  std::ofstream(hold).put('x');
  ServeProcess server(root.Path(), scratch.Path(), 0, {"--cache-mb", "0"},
                      {"AMBREL_SERVE_HOLD_LARGE=" + hold.string()});
  ASSERT_TRUE(server.Started()) << server.Output();
  Browsing browser(server.Port(), server.OpenSession());
  ASSERT_TRUE(browser.Enter("/mixed.amb/index.htm"));

  std::vector<std::future<std::string>> large;
  for (int i = 0; i < kLargeStreams; ++i) {
    large.push_back(std::async(std::launch::async, [&browser, i] {
      return browser.Raw("GET", "/mixed.amb/" + LargeName(i));
    }));
  }
  // Every worker has had a large request by now, were they to keep them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string page = browser.Raw("GET", "/mixed.amb/index.htm");
  EXPECT_EQ(StatusOf(page), 200);
  EXPECT_EQ(BodyOfAnswer(page), "<p>small</p>");
  for (auto& answer : large) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a large decode went on while held";
  }

  fs::remove(hold);
  for (int i = 0; i < kLargeStreams; ++i) {
    const std::string answer = large[i].get();
    ASSERT_EQ(StatusOf(answer), 200) << i;
    EXPECT_TRUE(BodyOfAnswer(answer) == LargeBody(i))
        << i << ": a body of " << BodyOfAnswer(answer).size() << " bytes";
  }
}

}  // namespace
