// The tool's walk over a compound file's storages: the inner paths it writes
// lead back to what it visited, empty names included, and a storage whose
// tree holds links to no element is told of, where it is.
#include "tools/ambrel/storage_walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/compound_file_maker.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr DWORD kReadAlone = STGM_READ | STGM_SHARE_EXCLUSIVE;

std::unique_ptr<platform::Storage> OpenMade(const TempDir& dir,
                                            const std::vector<MadeEntry>& entries) {
  const std::filesystem::path file = dir.WriteFile("made.amb", MakeCompoundFile(entries));
  std::unique_ptr<platform::Storage> root;
  EXPECT_EQ(platform::OpenStorageFile(file.u16string().c_str(), kReadAlone, root), S_OK);
  return root;
}

TEST(StorageWalkerTest, InnerPathsSplitBackIntoTheirNames) {
  struct Case {
    const char* path;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      {"a.htm", {u"a.htm"}},
      {"pages/a.htm", {u"pages", u"a.htm"}},
      {"/a.htm", {u"", u"a.htm"}},
      {"pages//a.htm", {u"pages", u"", u"a.htm"}},
      {"pages/", {u"pages", u""}},
      {"", {u""}},
      {"caf\xC3\xA9/x", {u"caf\u00E9", u"x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(InnerPathNames(c.path), c.names) << c.path;
}

// Storages and streams named "" at the top and below: every stream the walk
// visits is read again from the path the walk wrote for it.
TEST(StorageWalkerTest, EveryVisitedStreamIsReadFromItsInnerPath) {
  std::vector<MadeEntry> made(6);
  made[1] = {u"", MadeEntry::kStorage};
  made[2] = {u"x.htm", MadeEntry::kStream};
  made[3] = {u"", MadeEntry::kStorage};
  made[4] = {u"x.htm", MadeEntry::kStream};
  made[5] = {u"", MadeEntry::kStream};
  for (std::size_t i = 1; i < made.size(); ++i)
    made[i].content = Bytes("entry " + std::to_string(i));
  LinkChildren(made, 0, {1, 2}, TreeShape::kBalanced);
  LinkChildren(made, 1, {3, 4}, TreeShape::kBalanced);
  LinkChildren(made, 3, {5}, TreeShape::kBalanced);
  TempDir dir;
  const std::unique_ptr<platform::Storage> root = OpenMade(dir, made);
  ASSERT_TRUE(root);

  std::vector<std::string> paths;
  std::vector<std::string> streamPaths;
  const std::optional<WalkFailure> failure =
      WalkStorageTree(*root, [&](const WalkedElement& walked) {
        paths.push_back(walked.InnerPath());
        if (!walked.Element().isStorage) streamPaths.push_back(paths.back());
        return true;
      });
  EXPECT_FALSE(failure);
  // Read once the walk has closed what it opened.
  std::vector<std::string> read;
  for (const std::string& path : streamPaths) {
    std::vector<std::uint8_t> stored;
    const HRESULT hr = ReadStoredStreamAt(*root, InnerPathNames(path), stored);
    read.push_back(SUCCEEDED(hr) ? std::string(stored.begin(), stored.end()) : "failed");
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"", "/", "//", "/x.htm", "x.htm"}));
  EXPECT_EQ(read, (std::vector<std::string>{"entry 5", "entry 4", "entry 2"}));
}

// The walk goes on past a link to no element, as the listing does, and tells
// of the storage that holds it before that storage's first element.
TEST(StorageWalkerTest, LinksToNoElementAreToldOfWhereTheyAre) {
  std::vector<MadeEntry> made(6);
  made[1] = {u"pages", MadeEntry::kStorage};
  made[2] = {u"a.htm", MadeEntry::kStream};
  made[3] = {u"b.htm", MadeEntry::kStream};
  made[4] = {u"gone", MadeEntry::kUnused};
  made[5] = {u"top.htm", MadeEntry::kStream};
  LinkChildren(made, 0, {1, 5}, TreeShape::kChain);
  LinkChildren(made, 1, {2, 3}, TreeShape::kChain);
  made[2].left = 4;            // an unused entry
  made[3].right = 0x00ABCDEF;  // past the directory
  TempDir dir;
  const std::unique_ptr<platform::Storage> root = OpenMade(dir, made);
  ASSERT_TRUE(root);

  std::vector<std::string> events;
  const std::optional<WalkFailure> failure = WalkStorageTree(
      *root,
      [&](const WalkedElement& walked) {
        events.push_back(walked.InnerPath());
        return true;
      },
      [&](const WalkedLostLinks& lost) {
        std::string event =
            "lost in '" + lost.storagePath + "' at depth " + std::to_string(lost.depth) + ":";
        for (const platform::LostLink& link : lost.links)
          event += (event.back() == ':' ? " " : ", ") + LostLinkText(link);
        events.push_back(event);
      });
  EXPECT_FALSE(failure);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "pages",
                        "lost in 'pages' at depth 1: a link to unused entry 4, a link to entry "
                        "11259375, outside the directory",
                        "pages/a.htm",
                        "pages/b.htm",
                        "top.htm",
                    }));
}

}  // namespace
