// Files opened beneath the served folder: links that stay inside are
// followed, anything leading out or to what is not a regular file is not,
// whether the kernel resolves the names or they are walked one at a time;
// with several folders, each beneath its own. Request names located to their
// real paths the same way, what was located kept only while the name stays
// the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/ambrel/serve/root.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const platform::UniqueFd& file) {
  std::string text(256, '\0');
  const ssize_t got = pread(file.Get(), text.data(), text.size(), 0);
  text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return text;
}

class ServedRootTest : public testing::TestWithParam<ServedRoot::Resolution> {
 protected:
  void SetUp() override {
    const fs::path root = fs::canonical(root_.Path());
    const fs::path outside = fs::canonical(outside_.Path());
    root_.WriteFile("notes.txt", {'n', 'o', 't', 'e', 's'});
    fs::create_directories(root / "sub" / "deeper");
    root_.WriteFile("sub/deeper/page.txt", {'p', 'a', 'g', 'e'});
    outside_.WriteFile("secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
    fs::create_symlink("notes.txt", root / "relative-link.txt");
    fs::create_symlink(root / "notes.txt", root / "absolute-link.txt");
    fs::create_symlink("../notes.txt", root / "sub" / "up-link.txt");
    fs::create_symlink("sub/deeper", root / "folder-link");
    fs::create_symlink(root / "sub", root / "absolute-folder-link");
    fs::create_symlink(outside / "secret.txt", root / "out-absolute.txt");
    fs::create_symlink("../" + outside.filename().string() + "/secret.txt",
                       root / "out-relative.txt");
    fs::create_symlink("../../..", root / "sub" / "up-and-out");
    fs::create_symlink(outside, root / "out-folder");
    fs::create_symlink("/proc/self/root" + outside.string() + "/secret.txt",
                       root / "magic-link.txt");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    ASSERT_EQ(mkfifo((root / "pipe.txt").c_str(), 0600), 0);
    root_path_ = root;
    outside_path_ = outside;
  }

  TempDir root_;
  TempDir outside_;
  fs::path root_path_;
  fs::path outside_path_;
};

TEST_P(ServedRootTest, OpensRegularFilesThroughLinksThatStayInside) {
  const ServedRoot root(root_path_, GetParam());
  ASSERT_TRUE(root.IsOpen());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.txt", "notes"},
      {"relative-link.txt", "notes"},
      {"absolute-link.txt", "notes"},
      {"sub/up-link.txt", "notes"},
      {"folder-link/page.txt", "page"},
      {"absolute-folder-link/deeper/page.txt", "page"},
      {"sub\\deeper\\page.txt", "page"},
  };
  for (const auto& [relative, text] : cases) {
    const platform::UniqueFd file = root.OpenFile((root_path_ / relative).native());
    ASSERT_TRUE(file) << relative;
    EXPECT_EQ(ReadAll(file), text) << relative;
  }
}

TEST_P(ServedRootTest, RefusesWaysOutAndWhatIsNotARegularFile) {
  const ServedRoot root(root_path_, GetParam());
  const std::vector<std::string> refused = {
      (root_path_ / "out-absolute.txt").native(),
      (root_path_ / "out-relative.txt").native(),
      (root_path_ / "sub/up-and-out" / outside_path_.relative_path() / "secret.txt").native(),
      (root_path_ / "out-folder/secret.txt").native(),
      (root_path_ / "magic-link.txt").native(),
      (root_path_ / "loop-a").native(),
      (root_path_ / "pipe.txt").native(),  // a FIFO: refused at once, not waited on
      (root_path_ / "sub").native(),
      (root_path_ / "missing.txt").native(),
      root_path_.native(),
      (outside_path_ / "secret.txt").native(),
      root_path_.native() + "-sibling/secret.txt",
  };
  for (const std::string& path : refused) {
    const platform::UniqueFd file = root.OpenFile(path);
    EXPECT_FALSE(file) << path << ": " << (file ? ReadAll(file) : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, ServedRootTest,
                         testing::Values(ServedRoot::Resolution::kKernelWhereAble,
                                         ServedRoot::Resolution::kWalkAlways),
                         [](const auto& info) {
                           return info.param == ServedRoot::Resolution::kWalkAlways ? "Walk"
                                                                                    : "Kernel";
                         });

// Several folders, each opening only beneath its own descriptor: a link from
// one into another served folder is still a way out of the first.
TEST_P(ServedRootTest, NamedFoldersEachConfineTheirOwnPathsAndNamesStayUnique) {
  fs::create_directories(outside_path_ / "sub");
  ServedRoot roots({root_path_, outside_path_}, GetParam());
  ASSERT_TRUE(roots.IsOpen());
  const std::string rootName = roots.Folders()[0].name;
  const std::string outsideName = roots.Folders()[1].name;
  EXPECT_NE(rootName, outsideName);

  EXPECT_TRUE(roots.OpenFile((outside_path_ / "secret.txt").native()));
  EXPECT_TRUE(roots.OpenFile((root_path_ / "notes.txt").native()));
  EXPECT_FALSE(roots.OpenFile((root_path_ / "out-absolute.txt").native()));
  EXPECT_FALSE(roots.OpenFile((root_path_ / "out-relative.txt").native()));

  const std::optional<ServedRoot::SplitPath> split = roots.Split("/" + outsideName + "/secret.txt");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->folder.realPath, outside_path_);
  EXPECT_EQ(split->rest, "/secret.txt");
  EXPECT_FALSE(roots.Split("/no-such-folder/secret.txt"));
  EXPECT_EQ(roots.RequestNameOf(outside_path_ / "secret.txt"), outsideName + "/secret.txt");
  EXPECT_EQ(roots.Joined(outsideName + "/secret.txt"), outside_path_ / "secret.txt");

  // The same folder again keeps its name; two folders of one name get two.
  EXPECT_EQ(roots.Add(root_path_), rootName);
  EXPECT_EQ(roots.Add(root_path_ / "sub"), "sub");
  EXPECT_EQ(roots.Add(outside_path_ / "sub"), "sub-2");
  // A folder served inside another names its files by its own name.
  EXPECT_EQ(roots.RequestNameOf(root_path_ / "sub/deeper/page.txt"), "sub/deeper/page.txt");

  ServedRoot single(root_path_, GetParam());
  EXPECT_FALSE(single.Add(outside_path_));
  EXPECT_EQ(single.RequestNameOf(root_path_ / "notes.txt"), "notes.txt");
}

// What Locate resolves walks beneath the descriptor whatever the resolution
// of opens: one fixture, no parameter.
using LocateTest = ServedRootTest;

TEST_F(LocateTest, GivesRealPathsInsideAndNothingForWaysOut) {
  const ServedRoot root(root_path_);
  const struct {
    std::string relative;
    std::string real;  // below the root; "-" for refused
    bool versioned;    // the name is the regular file itself
  } cases[] = {
      {"notes.txt", "notes.txt", true},
      {"relative-link.txt", "notes.txt", false},
      {"absolute-link.txt", "notes.txt", false},
      {"sub/up-link.txt", "notes.txt", false},
      {"folder-link/page.txt", "sub/deeper/page.txt", true},
      {"absolute-folder-link/deeper/page.txt", "sub/deeper/page.txt", true},
      {"sub//deeper/page.txt", "sub/deeper/page.txt", true},
      {"sub/missing.amb", "sub/missing.amb", false},
      {"folder-link/none/more.amb", "sub/deeper/none/more.amb", false},
      {"notes.txt/inner.amb", "notes.txt/inner.amb", false},
      {"", "", false},
      {"out-absolute.txt", "-", false},
      {"out-relative.txt", "-", false},
      {"sub/up-and-out" + outside_path_.string() + "/secret.txt", "-", false},
      {"out-folder/secret.txt", "-", false},
      {"magic-link.txt", "-", false},
      {"loop-a", "-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    // Twice: walked, then as kept.
    for (int time = 0; time < 2; ++time) {
      const std::optional<ServedRoot::Located> located = root.Locate("", c.relative);
      if (c.real == "-") {
        EXPECT_FALSE(located);
        continue;
      }
      ASSERT_TRUE(located);
      EXPECT_EQ(located->realPath, c.real.empty() ? root_path_ : root_path_ / c.real);
      EXPECT_EQ(located->version.has_value(), c.versioned);
    }
  }
  EXPECT_FALSE(root.Locate("no-such-folder", "notes.txt"));
}

// A kept path answers only while the name shows the identity it had: a file
// replaced, swapped for a link or reached through a folder swapped for one
// is located anew.
TEST_F(LocateTest, AKeptPathIsWalkedAgainOnceItsNameChanges) {
  const ServedRoot root(root_path_);
  root_.WriteFile("doc.txt", {'o', 'n', 'e'});
  fs::create_directories(root_path_ / "box");
  root_.WriteFile("box/page.txt", {'b', 'o', 'x'});
  outside_.WriteFile("page.txt", {'o', 'u', 't'});
  const std::optional<ServedRoot::Located> first = root.Locate("", "doc.txt");
  ASSERT_TRUE(first && first->version);
  ASSERT_TRUE(root.Locate("", "box/page.txt"));

  root_.WriteFile("doc-new.txt", {'t', 'w', 'o', '!'});
  fs::rename(root_path_ / "doc-new.txt", root_path_ / "doc.txt");
  const std::optional<ServedRoot::Located> replaced = root.Locate("", "doc.txt");
  ASSERT_TRUE(replaced && replaced->version);
  EXPECT_EQ(replaced->realPath, root_path_ / "doc.txt");
  EXPECT_NE(*replaced->version, *first->version);

  fs::remove(root_path_ / "doc.txt");
  fs::create_symlink(outside_path_ / "secret.txt", root_path_ / "doc.txt");
  EXPECT_FALSE(root.Locate("", "doc.txt"));
  fs::remove(root_path_ / "doc.txt");
  fs::create_symlink("sub/deeper/page.txt", root_path_ / "doc.txt");
  const std::optional<ServedRoot::Located> linked = root.Locate("", "doc.txt");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->realPath, root_path_ / "sub/deeper/page.txt");

  fs::rename(root_path_ / "box", root_path_ / "box-old");
  fs::create_symlink(outside_path_, root_path_ / "box");
  EXPECT_FALSE(root.Locate("", "box/page.txt"));
}

// The folder is the one opened when serving began: renamed, or its name
// taken by a link to elsewhere, its files are still found beneath its
// descriptor and nothing of what took its name is.
TEST(ServedRootFolderTest, AFolderRenamedOrReplacedWhileServedStaysTheOneOpened) {
  const TempDir top;
  const TempDir outside;
  const fs::path served = fs::canonical(top.Path()) / "served";
  fs::create_directories(served);
  top.WriteFile("served/notes.txt", {'n', 'o', 't', 'e', 's'});
  outside.WriteFile("notes.txt", {'o', 'u', 't'});
  outside.WriteFile("secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
  for (const auto resolution :
       {ServedRoot::Resolution::kKernelWhereAble, ServedRoot::Resolution::kWalkAlways}) {
    SCOPED_TRACE(resolution == ServedRoot::Resolution::kWalkAlways ? "walk" : "kernel");
    const ServedRoot root(served, resolution);
    ASSERT_TRUE(root.Locate("", "notes.txt"));
    fs::rename(served, top.Path() / "moved");
    fs::create_symlink(fs::canonical(outside.Path()), served);

    for (const char* name : {"notes.txt", "secret.txt"}) {
      SCOPED_TRACE(name);
      const std::optional<ServedRoot::Located> located = root.Locate("", name);
      ASSERT_TRUE(located);
      EXPECT_EQ(located->realPath, served / name);
      const platform::UniqueFd file = root.OpenFile(located->realPath.native());
      EXPECT_EQ(file ? ReadAll(file) : "", name == std::string("notes.txt") ? "notes" : "");
    }
    fs::remove(served);
    fs::rename(top.Path() / "moved", served);
  }
}

}  // namespace
