// Many requests at once: threads of one process mixing packages and plain
// files, and processes sharing one package through its named lock, one of
// them killed while it holds the lock. Every body must come back whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "package/package_access.h"
#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "tests/support/package_settings.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A URL and the body it must give.
struct Expected {
  std::u16string url;
  std::vector<std::uint8_t> body;
};

class StressTest : public ::testing::Test {
 protected:
  // The password is given in every URL, so a prompt means a fault.
  static int NobodyAsked(const char*) {
    ++prompts;
    return kPromptCancelled;
  }
  // The fixture's requests follow its policy: the prompt above, the process's
  // password cache.
  Fetched Fetch(const std::u16string& url, ULONG readSize = 2048) {
    return ::Fetch(url, policy, readSize);
  }
  FileRequestPolicy policy{&NobodyAsked};

  // A package of `count` documents of different sizes and encodings, each
  // with the URL that reads it.
  std::vector<Expected> WritePackage(const std::string& name, int count, unsigned seed,
                                     const std::u16string& password = u"") {
    const auto path = dir / name;
    PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"doc0.htm", password));
    const std::u16string query = password.empty() ? u"" : u"?ambpswd=" + password;
    std::vector<Expected> documents;
    for (int i = 0; i < count; ++i) {
      const std::u16string inner = (i % 2 ? u"pages/doc" : u"doc") + Number(i) + u".htm";
      auto plain = PatternBytes(500 + 3000 * static_cast<std::size_t>(i), seed + i);
      const auto encoding = static_cast<StreamEncoding>(i % 4);
      EXPECT_EQ(writer.AddStream(inner, plain, encoding), S_OK);
      documents.push_back({UrlOf(path, u"/" + inner + query), std::move(plain)});
    }
    EXPECT_EQ(writer.Commit(), S_OK);
    return documents;
  }

  std::vector<Expected> WritePlainFiles(int count, unsigned seed) {
    std::vector<Expected> files;
    for (int i = 0; i < count; ++i) {
      auto bytes = PatternBytes(100 + 2500 * static_cast<std::size_t>(i), seed + i);
      const auto path = dir.WriteFile("plain/file" + std::to_string(i) + ".htm", bytes);
      files.push_back({UrlOf(path), std::move(bytes)});
    }
    return files;
  }

  static std::u16string Number(int i) {
    const std::string text = std::to_string(i);
    return {text.begin(), text.end()};
  }

  static inline std::atomic<int> prompts{0};
  TempDir dir;
};

TEST_F(StressTest, EightThreadsMixingPackagesAndPlainFilesGetEveryByte) {
  std::vector<Expected> all = WritePackage("open.amb", 6, 100);
  for (auto& document : WritePackage("locked.amb", 6, 200, u"s3cret")) all.push_back(document);
  for (auto& file : WritePlainFiles(4, 300)) all.push_back(file);

  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kRequestsEach; ++i) {
        const Expected& expected = all[random() % all.size()];
        const Fetched fetched = Fetch(expected.url);
        if (fetched.startResult != S_OK || fetched.body != expected.body) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(prompts, 0);
  const double perSecond = kThreads * kRequestsEach / took.count();
  RecordProperty("requests_per_second", std::to_string(static_cast<int>(perSecond)));
  std::printf("%d requests in %.2f s: %.0f per second\n", kThreads * kRequestsEach, took.count(),
              perSecond);
}

#ifndef _WIN32
// Waits for a child and tells whether it ended by itself with status 0.
bool EndedWell(pid_t child) {
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Forks a process that runs `body` and exits with its verdict; the child
// never returns into the test runner.
template <typename Body>
pid_t Spawn(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body() ? 0 : 1);
  return child;
}

TEST_F(StressTest, FourProcessesShareOnePackageAndOutliveAKilledHolder) {
  const std::vector<Expected> documents = WritePackage("shared.amb", 5, 400);
  const auto package = dir / "shared.amb";
  auto readAll = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (const Expected& document : documents) {
        const Fetched fetched = Fetch(document.url);
        if (fetched.startResult != S_OK || fetched.body != document.body) return false;
      }
    }
    return true;
  };

  // A process takes the package's lock and is killed while it holds it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The path as the request core spells it.
    const PackageLock lock(RequestPathOf(package).c_str());
    const char one = 1;
    (void)!write(ready[1], &one, 1);
    for (;;) pause();
  }
  char signal = 0;
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  close(ready[0]);
  close(ready[1]);

  const auto started = std::chrono::steady_clock::now();
  std::vector<pid_t> readers;
  for (int p = 0; p < 4; ++p) readers.push_back(Spawn([&] { return readAll(20); }));
  // The readers wait on the holder's lock until it dies.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);

  int failed = 0;
  for (const pid_t reader : readers) failed += EndedWell(reader) ? 0 : 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(failed, 0);
  const double perSecond = 4 * 20 * documents.size() / took.count();
  std::printf("4 processes, %zu requests in %.2f s (300 ms of it held by the killed process)\n",
              4 * 20 * documents.size(), took.count());
  RecordProperty("requests_per_second", std::to_string(static_cast<int>(perSecond)));
}
#endif

}  // namespace
