// The name a package's lock goes by: the handler names a package by its
// request path, with backslashes; the tool by the path it was given, with
// whatever slashes and letter case. Every spelling of one path must meet one
// lock, or the tool's exclusive open would meet the handler's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "package/package_access.h"

namespace {

TEST(PackageLockTest, EverySpellingOfAPathHasTheSameName) {
  const struct {
    std::u16string path;
    std::string name;
  } cases[] = {
      {u"C:\\Books\\guide.amb", "C:/BOOKS/GUIDE.AMB"},
      {u"c:/books/Guide.AMB", "C:/BOOKS/GUIDE.AMB"},
      {u"/home/me/shelf\\a.qzv", "/HOME/ME/SHELF/A.QZV"},
      {u"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackageMutexName(AnsiPackagePath(c.path).c_str()), c.name) << c.name;
  }
  // The path the access sequence is given keeps its letter case: the password
  // cache tells spellings apart.
  EXPECT_EQ(AnsiPackagePath(u"c:/books/Guide.amb"), "c:\\books\\Guide.amb");
}

TEST(PackageLockTest, TheToolsSpellingWaitsForTheHandlersLock) {
  std::atomic<bool> entered = false;
  std::thread tool;
  {
    const PackageLock handler(AnsiPackagePath(u"C:\\Books\\lock-test.amb").c_str());
    tool = std::thread([&] {
      const PackageLock lock(AnsiPackagePath(u"c:/books/Lock-Test.amb").c_str());
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(entered);
  }
  tool.join();
  EXPECT_TRUE(entered);
}

}  // namespace
