// The tool's file operations against a tree that changes under them: names
// swapped for links, FIFOs or other files between the look and the open.
#include "tools/ambrel/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.WriteFile("inside/file.txt", Bytes("inside"));
    dir.WriteFile("outside/secret.txt", Bytes("secret"));
  }

  // What `relative` holds, or "(none)".
  std::string Text(const std::string& relative) const {
    std::error_code code;
    if (!fs::exists(fs::symlink_status(dir / relative, code))) return "(none)";
    const std::vector<std::uint8_t> bytes = ReadBytes(dir / relative);
    return std::string(bytes.begin(), bytes.end());
  }

  std::vector<std::string> OutsideNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "outside")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
};

TEST_F(FilesTest, ReadingRefusesWhatIsNotTheRegularFileThatWasLookedAt) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  const auto identity = IdentityOf(dir / "inside/file.txt");
  ASSERT_TRUE(identity);
  ASSERT_TRUE(ReadWholeFile(dir / "inside/file.txt", bytes, error, identity)) << error;
  EXPECT_EQ(bytes, Bytes("inside"));

  // Swapped for a link to a secret after the look.
  fs::remove(dir / "inside/file.txt");
  fs::create_symlink(dir / "outside/secret.txt", dir / "inside/file.txt");
  EXPECT_FALSE(ReadWholeFile(dir / "inside/file.txt", bytes, error, identity));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

  // Swapped for another file: the folder on the way a link, say.
  fs::remove(dir / "inside/file.txt");
  fs::rename(dir / "outside/secret.txt", dir / "inside/file.txt");
  EXPECT_FALSE(ReadWholeFile(dir / "inside/file.txt", bytes, error, identity));
  EXPECT_NE(error.find("replaced"), std::string::npos) << error;

  // A FIFO with no writer is refused at once rather than waited on, and a
  // folder is no file either.
  ASSERT_EQ(mkfifo((dir / "inside/fifo").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadWholeFile(dir / "inside/fifo", bytes, error));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(ReadWholeFile(dir / "inside", bytes, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  // A file whose bytes are not what its size says (written to while it is
  // read, or made as it is read) gives no snapshot.
  EXPECT_FALSE(ReadWholeFile("/proc/self/status", bytes, error));
  EXPECT_EQ(error, "it changed while it was read");
}

// A file read a piece at a time comes in order and whole; one written to
// between its pieces is refused at the end, and a reader that wants no more
// ends the read with no error of the file's.
TEST_F(FilesTest, AFileReadInPiecesIsWholeOrRefused) {
  std::vector<std::uint8_t> content(10'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  dir.WriteFile("inside/long.bin", content);
  const fs::path path = dir / "inside/long.bin";
  std::string error;
  std::vector<std::uint8_t> read;
  std::size_t pieces = 0;
  ASSERT_TRUE(ReadFileInPieces(
      path, 4096,
      [&](std::span<const std::uint8_t> piece) {
        EXPECT_LE(piece.size(), 4096u);
        read.insert(read.end(), piece.begin(), piece.end());
        return ++pieces != 0;
      },
      error, IdentityOf(path)))
      << error;
  EXPECT_EQ(read, content);
  EXPECT_EQ(pieces, 3u);

  const auto appendWhileRead = [&](std::span<const std::uint8_t>) {
    if (pieces++ == 0) {
      FILE* file = std::fopen(path.c_str(), "ab");
      std::fputs("more", file);
      std::fclose(file);
    }
    return true;
  };
  pieces = 0;
  EXPECT_FALSE(ReadFileInPieces(path, 4096, appendWhileRead, error));
  EXPECT_EQ(error, "it changed while it was read");

  EXPECT_FALSE(ReadFileInPieces(
      path, 4096, [](std::span<const std::uint8_t>) { return false; }, error));
  EXPECT_TRUE(error.empty()) << error;
}

// A walk that looked into a folder just as it was swapped for a link saw the
// files of the link's target; reading them beneath the source still fails.
TEST_F(FilesTest, NothingIsReadThroughAFolderSwappedForALink) {
  std::string error;
  const auto beneath = FolderBeneath::Open(dir / "inside", error);
  ASSERT_TRUE(beneath) << error;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(beneath->ReadFile("file.txt", bytes, error)) << error;
  EXPECT_EQ(bytes, Bytes("inside"));

  fs::create_directory_symlink(dir / "outside", dir / "inside/sub");
  const auto seen = IdentityOf(dir / "inside/sub/secret.txt");
  bytes.clear();
  EXPECT_FALSE(beneath->ReadFile("sub/secret.txt", bytes, error, seen));
  EXPECT_FALSE(beneath->ReadFile("../outside/secret.txt", bytes, error));
  EXPECT_TRUE(bytes.empty());
}

TEST_F(FilesTest, NothingIsMadeThroughAFolderSwappedForALink) {
  std::string error;
  const auto beneath = FolderBeneath::Open(dir / "inside", error);
  ASSERT_TRUE(beneath) << error;
  ASSERT_TRUE(beneath->MakeFolder("made", error)) << error;
  ASSERT_TRUE(beneath->WriteNewFile("made/.tmp", Bytes("staged"), error)) << error;

  // The folder made a moment ago is now a link to the outside.
  fs::rename(dir / "inside/made", dir / "inside/was-made");
  fs::create_directory_symlink(dir / "outside", dir / "inside/made");
  EXPECT_FALSE(beneath->WriteNewFile("made/new.txt", Bytes("x"), error));
  EXPECT_FALSE(beneath->MakeFolder("made/sub", error));
  EXPECT_FALSE(beneath->MoveInto("made/.tmp", "made/secret.txt", true, error));
  EXPECT_FALSE(beneath->Exists("made/secret.txt"));
  beneath->Remove("made/secret.txt");
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(Text("outside/secret.txt"), "secret");
  // Nor does a path climb out.
  EXPECT_FALSE(beneath->WriteNewFile("../outside/up.txt", Bytes("x"), error));
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret.txt"});
}

// A folder held open writes where it was opened, whatever takes its name
// since, and is opened by the same safe walk: never through a link.
TEST_F(FilesTest, AHeldFolderIsNeverLeftForALink) {
  std::string error;
  const auto beneath = FolderBeneath::Open(dir / "inside", error);
  ASSERT_TRUE(beneath) << error;
  ASSERT_TRUE(beneath->MakeFolder("held", error)) << error;
  const auto held = beneath->OpenFolder("held", error);
  ASSERT_TRUE(held) << error;
  fs::rename(dir / "inside/held", dir / "inside/moved");
  fs::create_directory_symlink(dir / "outside", dir / "inside/held");
  fs::path made;
  int names = 0;
  const auto nextName = [&] { return fs::path("t" + std::to_string(names++)); };
  ASSERT_TRUE(held->WriteNewFile("t0", Bytes("taken"), error)) << error;
  ASSERT_TRUE(held->WriteNewFileUnderFreeName(
      nextName, [](const FolderBeneath::FileAppend& append) { return append(Bytes("new")); }, made,
      error))
      << error;
  // The name already taken is passed by.
  EXPECT_EQ(made, fs::path("t1"));
  ASSERT_TRUE(held->MoveInto("t1", "secret.txt", true, error)) << error;
  EXPECT_EQ(Text("inside/moved/secret.txt"), "new");
  EXPECT_EQ(Text("outside/secret.txt"), "secret");
  EXPECT_EQ(OutsideNames(), std::vector<std::string>{"secret.txt"});
  EXPECT_FALSE(beneath->OpenFolder("held", error));
  EXPECT_FALSE(beneath->OpenFolder("../outside", error));
}

TEST_F(FilesTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
  std::string error;
  const auto beneath = FolderBeneath::Open(dir / "inside", error);
  ASSERT_TRUE(beneath) << error;
  fs::create_symlink(dir / "outside/secret.txt", dir / "inside/link.txt");
  EXPECT_FALSE(beneath->WriteNewFile("link.txt", Bytes("x"), error));
  ASSERT_TRUE(beneath->WriteNewFile(".tmp", Bytes("new"), error)) << error;
  EXPECT_FALSE(beneath->MoveInto(".tmp", "link.txt", false, error));
  ASSERT_TRUE(beneath->MoveInto(".tmp", "link.txt", true, error)) << error;
  EXPECT_FALSE(fs::is_symlink(dir / "inside/link.txt"));
  EXPECT_EQ(Text("inside/link.txt"), "new");
  EXPECT_EQ(Text("outside/secret.txt"), "secret");
}

}  // namespace
