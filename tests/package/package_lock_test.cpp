// The name a package's lock goes by: the handler names a package by its
// request path; the tool by the path it was given, with whatever slashes and
// letter case, and perhaps relative to its current folder. Every spelling of
// one path must meet one lock, or the tool's exclusive open would meet the
// handler's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "package/package_access.h"
#include "platform/file_tree.h"
#include "platform/named_mutex.h"
#include "platform/storage.h"

namespace {

TEST(PackageLockTest, EverySpellingOfAPathHasTheSameName) {
  const struct {
    std::string path;
    std::string name;
  } cases[] = {
      {"C:\\Books\\guide.amb", "C:/BOOKS/GUIDE.AMB"},
      {"c:/books/Guide.AMB", "C:/BOOKS/GUIDE.AMB"},
      {"/home/me/shelf\\a.qzv", "/HOME/ME/SHELF/A.QZV"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::FileLockName(c.path), c.name) << c.name;
  }
}

TEST(PackageLockTest, TheToolsSpellingWaitsForTheHandlersLock) {
  struct Spellings {
    std::string handler;
    std::string tool;
  };
  std::vector<Spellings> cases = {
      {"C:\\Books\\lock-test.amb", "c:/books/Lock-Test.amb"},
  };
  // Where an open shuts others out, the tool locks a package by the path it
  // was given, which may be relative; the handler's is the URL's, in full.
  if (platform::ExclusiveOpenShutsOthersOut()) {
    cases.push_back({platform::GenericUtf8OfPath(std::filesystem::current_path() / "lock-test.amb"),
                     "lock-test.amb"});
  }
  for (const Spellings& c : cases) {
    SCOPED_TRACE(c.tool);
    std::atomic<bool> entered = false;
    std::thread tool;
    {
      const PackageLock handler(c.handler.c_str());
      tool = std::thread([&] {
        const PackageLock lock(c.tool.c_str());
        entered = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(entered);
    }
    tool.join();
    EXPECT_TRUE(entered);
  }
}

}  // namespace
