/*
 * Checks the existence test and the shared-read file handle against real files. Each test fills a
 * temporary folder of its own, then hands backslashed paths to the code under test while the
 * standard library reaches the same files through native ones. Reads are drained through one
 * helper that records their sizes, and a file counts as let go once it can be deleted, which
 * proves something only where the system refuses to delete open files. The folder is declared
 * before any handle, so it is removed last.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr auto kOpened = platform::FileOpenResult::kOpened;
constexpr auto kFailed = platform::FileOpenResult::kFailed;

// A folder of the test's own under the system's temporary folder, removed
// with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    do {
      path_ = fs::temp_directory_path() / ("ambrel-file-test-" + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  ~TempFolder() {
    // With an error code remove_all reports trouble there instead of throwing, which a destructor
    // must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // `relative` uses backslashes, as the request path writes paths.
  std::string Path(const std::string& relative) const {
    return Backslashed(path_.string()) + '\\' + relative;
  }
  fs::path Native(const std::string& relative) const {
    // Outside Windows a backslash is an ordinary character in a file name, so "sub\inner.htm"
    // would name one odd file instead of a file in a folder.
    std::string generic = relative;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    return path_ / fs::path(generic);
  }

  void Write(const std::string& relative, const std::string& bytes) const {
    // Binary mode keeps Windows from turning line feeds into two bytes, which would change the
    // sizes. The temporary stream closes at the end of the statement, so the file is complete when
    // Write returns.
    std::ofstream(Native(relative), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void MakeFolder(const std::string& relative) const { fs::create_directories(Native(relative)); }

  static std::string Backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

 private:
  fs::path path_;
};

// Windows refuses to delete a file that is open without delete sharing.
bool Deletes(const fs::path& path) {
  std::error_code error;
  // remove also returns false when there was nothing to delete, so true means the file was there
  // until now.
  return fs::remove(path, error) && !error;
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Neighbouring bytes differ (1, 34, 67 and so on) and the pattern repeats only after 1,024
  // bytes. Byte 2,000 is 0xDD and byte 0 is 0x01, so a second read that started over would show.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) >> 2);
  return bytes;
}

TEST(FileExists, FindsWhatADirectorySearchFinds) {
  TempFolder folder;
  folder.Write("a.txt", "a");
  folder.Write("noext", "n");
  folder.MakeFolder("sub");
  folder.Write("sub\\inner.htm", "i");

  const struct {
    const char* relative;
    bool exists;
  } cases[] = {
      {"a.txt", true},    {"sub", true},         {"sub\\inner.htm", true},
      {"missing", false}, {"missing\\x", false}, {"sub\\missing.htm", false},
      {"*.txt", true},    {"*.xyz", false},      {"a.tx?", true},
      {"??.txt", false},  {"sub\\*.htm", true},  {"s*", true},
      {"noe*.*", true},   {"sub\\", false},      {"a.txt\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::FileExists(folder.Path(c.relative).c_str()), c.exists) << c.relative;
  }
}

TEST(FileExists, TakesForwardSlashesAsWell) {
  TempFolder folder;
  folder.MakeFolder("sub");
  folder.Write("sub\\inner.htm", "i");
  std::string path = folder.Path("sub\\inner.htm");
  std::replace(path.begin(), path.end(), '\\', '/');
  EXPECT_TRUE(platform::FileExists(path.c_str())) << path;
}

// Reads the file to its end in reads of 2000 bytes; the sizes of the reads
// that delivered something.
std::vector<DWORD> ReadInChunks(platform::FileHandle& file, std::string& bytes) {
  std::vector<DWORD> reads;
  char chunk[2000];
  // The bound stops a handle that never reports its end; it allows 200,000 bytes, far more than
  // these files hold.
  for (int guard = 0; guard < 100; ++guard) {
    DWORD delivered = 0;
    // Reaching the end is no failure: the last read must succeed and deliver nothing.
    EXPECT_TRUE(file.Read(chunk, sizeof chunk, &delivered));
    if (delivered == 0) break;
    reads.push_back(delivered);
    bytes.append(chunk, delivered);
  }
  return reads;
}

TEST(FileHandle, ReadsAFileOf2001BytesInTwoReads) {
  TempFolder folder;
  // One byte more than the chunk, so the second read is a short one of a single byte.
  const std::string content = Pattern(2001);
  folder.Write("page.htm", content);
  platform::FileHandle file;
  ASSERT_EQ(file.OpenForSharedRead(folder.Path("page.htm").c_str()), kOpened);
  EXPECT_EQ(file.Size(), 2001u);
  std::string bytes;
  EXPECT_EQ(ReadInChunks(file, bytes), (std::vector<DWORD>{2000, 1}));
  EXPECT_EQ(bytes, content);
}

TEST(FileHandle, OpensAnEmptyFileWithNothingToRead) {
  TempFolder folder;
  folder.Write("empty.txt", "");
  platform::FileHandle file;
  ASSERT_EQ(file.OpenForSharedRead(folder.Path("empty.txt").c_str()), kOpened);
  // Zero, not the empty optional that a handle without a file gives.
  EXPECT_EQ(file.Size(), 0u);
  std::string bytes;
  EXPECT_TRUE(ReadInChunks(file, bytes).empty());
}

TEST(FileHandle, RefusesAFolderAndAMissingFile) {
  TempFolder folder;
  folder.MakeFolder("sub");
  for (const char* relative : {"sub", "missing.htm", "sub\\missing.htm"}) {
    platform::FileHandle file;
    EXPECT_EQ(file.OpenForSharedRead(folder.Path(relative).c_str()), kFailed) << relative;
    EXPECT_FALSE(file.IsOpen()) << relative;
    EXPECT_EQ(file.FileName(), nullptr) << relative;
    EXPECT_EQ(file.Size(), std::nullopt) << relative;
    char byte;
    // Starts at 1 so that the check below proves a failed Read sets the count to zero itself.
    DWORD delivered = 1;
    EXPECT_FALSE(file.Read(&byte, 1, &delivered)) << relative;
    EXPECT_EQ(delivered, 0u) << relative;
  }
}

TEST(FileHandle, OpeningAgainClosesTheFileHeldBefore) {
  TempFolder folder;
  folder.Write("first.txt", "first");
  folder.Write("second.txt", "second");
  platform::FileHandle file;
  ASSERT_EQ(file.OpenForSharedRead(folder.Path("first.txt").c_str()), kOpened);
  ASSERT_EQ(file.OpenForSharedRead(folder.Path("second.txt").c_str()), kOpened);
  EXPECT_STREQ(file.FileName(), folder.Path("second.txt").c_str());
  std::string bytes;
  ReadInChunks(file, bytes);
  EXPECT_EQ(bytes, "second");
  // Tried while the second file is still open, so only the second open can have released the
  // first.
  EXPECT_TRUE(Deletes(folder.Native("first.txt")));

  // A failed open leaves nothing open either.
  EXPECT_EQ(file.OpenForSharedRead(folder.Path("missing.txt").c_str()), kFailed);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.FileName(), nullptr);
  EXPECT_TRUE(Deletes(folder.Native("second.txt")));
}

TEST(FileHandle, KeepsItsOwnCopyOfTheName) {
  TempFolder folder;
  folder.Write("page.htm", "p");
  const std::string path = folder.Path("page.htm");
  std::string name = path;
  platform::FileHandle file;
  ASSERT_EQ(file.OpenForSharedRead(name.c_str()), kOpened);
  // Overwrites the caller's text in place at the same length; a handle that had kept the pointer
  // would now show a row of x.
  name.assign(name.size(), 'x');
  EXPECT_STREQ(file.FileName(), path.c_str());
  file.Close();
  EXPECT_EQ(file.FileName(), nullptr);
  EXPECT_TRUE(Deletes(folder.Native("page.htm")));
}

}  // namespace
