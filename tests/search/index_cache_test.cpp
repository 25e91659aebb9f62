/*
 * Tests a cache of search indexes on disk: when an index is built or reused, what remains in the
 * folder, and who may reach it. A test hands Open a package identity and a fill callback that adds
 * pages to an IndexBuilder, then searches the index it gets back or looks at the folder. Callbacks
 * that count their runs, use another word or fail when run tell a kept index from a rebuilt one.
 * Folders are made in a TempDir; the umask and the environment belong to the whole process, so
 * scoped objects put them back.
 */
#include "search/index_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The order of the names is the directory iterator's and not specified, so a test that expects
// several names sorts them first.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

class IndexCacheTest : public testing::Test {
 protected:
  // The order of these members matters: folder is made from dir and cache from folder, and they
  // are destroyed in reverse, the directory last.
  TempDir dir;
  const fs::path folder = dir / "cache";
  const search::IndexCache cache{folder};
  int fills = 0;

  // Captures the fixture to count its runs in fills, and copies the word so that the callback does
  // not depend on the argument's life. The page goes to shard 1, so the tests using this ask Open
  // for two shards.
  search::IndexCache::Fill FillWith(const std::string& word) {
    return [this, word](search::IndexBuilder& builder, std::string&) {
      ++fills;
      builder.Add(1, "page.htm", {.title = "Title", .body = "a page about " + word});
      builder.CountDamaged();
      return true;
    };
  }
};

TEST_F(IndexCacheTest, AnIndexIsBuiltOnceAndKeptByThePackagesIdentity) {
  const search::PackageIdentity first{1, 2, 300, 400};
  std::string error;
  ASSERT_NE(cache.Open(first, 2, FillWith("apples"), error), nullptr) << error;
  // Asks with another word on purpose: had the callback run again, the index would hold pears and
  // the search for apples below would find nothing.
  const std::unique_ptr<search::SearchIndex> again = cache.Open(first, 2, FillWith("pears"), error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(again->Search("apples", 10).size(), 1u);
  // The damaged page was counted during the first build, so the count must have been stored with
  // the index.
  EXPECT_EQ(again->DamagedPages(), 1u);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{cache.EntryOf(first).filename().string()});
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The package changed: a new index, and the old one goes.
  const search::PackageIdentity changed{1, 2, 300, 401};
  // Just the identity's last field differs, 401 against 400. That is enough for a second build,
  // and the first three fields still mark the old entry as the same package's, to be removed.
  const std::unique_ptr<search::SearchIndex> rebuilt =
      cache.Open(changed, 2, FillWith("pears"), error);
  ASSERT_NE(rebuilt, nullptr) << error;
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(rebuilt->Search("pears", 10).size(), 1u);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{cache.EntryOf(changed).filename().string()});
}

// The shards and the text files an index is written in end as one compacted
// database; every page but the text copies still found. An index of every
// text file is kept apart, and an entry of the layout before goes with the
// package's older versions.
TEST_F(IndexCacheTest, AKeptIndexIsOneCompactedDatabaseAndEachTextChoiceHasItsOwn) {
  const search::PackageIdentity identity{1, 2, 300, 400};
  // Shares the fields 1, 2 and 300 with the identity but ends in 399, so it stands for an older
  // version that the build must clear away.
  fs::create_directories(folder / "index1-1-2-300-399");
  // Six HTML pages, two to each of three shards, and a seventh page that is the text copy of
  // p1.html.
  const auto fill = [](search::IndexBuilder& builder, std::string&) {
    for (std::size_t i = 0; i < 6; ++i)
      builder.Add(i % 3, "p" + std::to_string(i) + ".html",
                  {.title = "Page", .body = "plums " + std::to_string(i)});
    builder.Add(1, "_sources/p1.rst.txt",
                {.body = "plums as text", .kind = search::PageKind::kPlainText});
    return true;
  };
  std::string error;
  const auto index = cache.Open(identity, 3, fill, error);
  ASSERT_NE(index, nullptr) << error;
  // Six and not seven: the text copy is left out because its HTML page is in the index.
  EXPECT_EQ(index->Search("plums", 10).size(), 6u);
  EXPECT_EQ(Entries(cache.EntryOf(identity)), std::vector<std::string>{"shard-0"});
  EXPECT_EQ(Entries(folder), std::vector<std::string>{cache.EntryOf(identity).filename().string()});

  // Uses the same folder as the first cache, so the two choices would clash if the entry's name
  // did not depend on the choice.
  const search::IndexCache allText(folder, search::TextPages::kAll);
  const auto withText = allText.Open(identity, 3, fill, error);
  ASSERT_NE(withText, nullptr) << error;
  EXPECT_EQ(withText->Search("plums", 10).size(), 7u);
  EXPECT_NE(allText.EntryOf(identity), cache.EntryOf(identity));
  // Back to the first choice: seven here would mean that the index of all text had been taken for
  // this one.
  EXPECT_EQ(cache.Open(identity, 3, fill, error)->Search("plums", 10).size(), 6u);
}

// A large index is compacted in a few parts at once; it still holds every
// page, and the count of damaged ones that the first shard holds.
TEST_F(IndexCacheTest, ALargeIndexIsCompactedInAFewParts) {
  const search::PackageIdentity identity{1, 2, 300, 400};
  const auto fill = [](search::IndexBuilder& builder, std::string&) {
    // Two pages to each of ten shards, enough that the compacted index has three parts instead of
    // one.
    for (std::size_t i = 0; i < 20; ++i)
      builder.Add(i % 10, "p" + std::to_string(i) + ".html", {.body = "plums"});
    // This text page has no HTML page beside it, so it counts: 20 + 1 = 21 hits, below the limit
    // of 30 asked for.
    builder.Add(3, "notes.txt", {.body = "plums", .kind = search::PageKind::kPlainText});
    builder.CountDamaged();
    return true;
  };
  std::string error;
  const auto index = cache.Open(identity, 10, fill, error);
  ASSERT_NE(index, nullptr) << error;
  std::vector<std::string> parts = Entries(cache.EntryOf(identity));
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"shard-0", "shard-1", "shard-2"}));
  EXPECT_EQ(index->Search("plums", 30).size(), 21u);
  EXPECT_EQ(index->DamagedPages(), 1u);
  // OpenKept takes no callback, so this count can come from nowhere but the stored index.
  EXPECT_EQ(cache.OpenKept(identity)->DamagedPages(), 1u);
}

// A build folder whose run is gone (its lock free, or lockless and old) is
// removed by the next build; one a live run holds is left to it. Past the
// cache's bound, the indexes used longest ago go.
TEST(IndexCacheUpkeepTest, AbandonedBuildsAndTheLeastUsedIndexesPastTheBoundGo) {
  TempDir dir;
  const fs::path folder = dir / "cache";
  const auto fill = [](const std::string& word) {
    return [word](search::IndexBuilder& builder, std::string&) {
      // The long run of one letter is the same in each index, so the three come out about equal in
      // size, which the bound below relies on.
      builder.Add(0, "page.htm", {.title = "Title", .body = std::string(20000, 'a') + " " + word});
      return true;
    };
  };
  std::string error;
  {
    // Made with the default bound and before the abandoned folders exist, so its build has none of
    // them to remove.
    const search::IndexCache made(folder);
    ASSERT_NE(made.Open({1, 1, 1, 1}, 1, fill("one"), error), nullptr) << error;
  }
  fs::create_directories(folder / "building-killed");
  // A lock file that nobody holds, as a killed run leaves it: the system drops a flock when its
  // process ends.
  std::ofstream(folder / "building-killed" / "lock") << "";
  fs::create_directories(folder / "building-old");
  // Without a lock file, age decides. The time is set after the folder is made and nothing is put
  // into it later, which would renew the time.
  fs::last_write_time(folder / "building-old",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directories(folder / "building-live");
  // A flock belongs to the open file description, so an attempt through another open of the file
  // conflicts even within this process. That lets one process play both the live run and the one
  // that cleans up.
  const int live = open((folder / "building-live" / "lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  // No lock and just made, as a run looks between making its folder and locking it, so it must
  // stay.
  fs::create_directories(folder / "building-young");

  // A bound that three indexes pass: the one used longest ago goes.
  const std::uintmax_t one = [&] {
    // Adds up the regular files. The lock files are empty, so the sum is the size of the first
    // index.
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
  }();
  // Two and a half times one index: two fit, while a third brings the total to about three and
  // forces one out.
  const search::IndexCache bounded(folder, search::TextPages::kUnlessBesideHtml, 2 * one + one / 2);
  // The identities differ in the second field, so these are separate packages and not versions of
  // one; here the bound alone decides which goes.
  ASSERT_NE(bounded.Open({1, 2, 1, 1}, 1, fill("two"), error), nullptr) << error;
  // Used before the first was: it goes first.
  fs::last_write_time(bounded.EntryOf({1, 2, 1, 1}),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The third build passes the bound. The second index goes although it was built after the first,
  // because its folder's time was set an hour back.
  ASSERT_NE(bounded.Open({1, 3, 1, 1}, 1, fill("three"), error), nullptr) << error;
  std::vector<std::string> names = Entries(folder);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected{bounded.EntryOf({1, 1, 1, 1}).filename().string(),
                                    bounded.EntryOf({1, 3, 1, 1}).filename().string(),
                                    "building-live", "building-young"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // Closing the descriptor releases the lock, so it must stay open until the last build has run.
  close(live);
}

TEST_F(IndexCacheTest, AFailedBuildLeavesNothingBehind) {
  const search::PackageIdentity identity{1, 2, 3, 4};
  std::string error;
  // Adds a page before failing, so that there is a half-made build to clear away; the message it
  // sets must reach the caller of Open unchanged.
  const auto failing = [&](search::IndexBuilder& builder, std::string& fillError) {
    builder.Add(0, "page.htm", {.title = "Title", .body = "half"});
    fillError = "the package is damaged";
    return false;
  };
  EXPECT_EQ(cache.Open(identity, 2, failing, error), nullptr);
  EXPECT_EQ(error, "the package is damaged");
  EXPECT_TRUE(Entries(folder).empty());
}

TEST_F(IndexCacheTest, AnUnreadableIndexIsBuiltAgain) {
  const search::PackageIdentity identity{1, 2, 3, 4};
  // Puts a broken database exactly where the cache looks for this identity, so Open finds an entry
  // and has to replace it instead of giving up.
  fs::create_directories(cache.EntryOf(identity) / "shard-0");
  std::ofstream(cache.EntryOf(identity) / "shard-0" / "iamchert") << "not an index";
  std::string error;
  const std::unique_ptr<search::SearchIndex> index =
      cache.Open(identity, 2, FillWith("plums"), error);
  ASSERT_NE(index, nullptr) << error;
  EXPECT_EQ(index->Search("plums", 10).size(), 1u);
}

TEST_F(IndexCacheTest, ACacheFolderRemovedSinceItWasMadeIsMadeAgain) {
  // The fixture's cache object was made before this, so Open itself has to make the folder again,
  // with the same private mode.
  fs::remove_all(folder);
  std::string error;
  ASSERT_NE(cache.Open({1, 2, 3, 4}, 2, FillWith("dates"), error), nullptr) << error;
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  // Keeps the pointer to the name, not a copy, so the name must outlive the object; string
  // literals do.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    // An unset variable and an empty one are told apart, so one that was not there before is
    // removed and not left empty.
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(IndexCacheFolderTest, FollowsTheCacheHomeOfTheUser) {
  const ScopedVariable home("HOME", "/home/someone");
  {
    // The inner scope ends this setting before the next object of the same name saves the old
    // value; the two never overlap.
    const ScopedVariable xdg("XDG_CACHE_HOME", "/somewhere/cache");
    EXPECT_EQ(search::DefaultCacheFolder(), fs::path("/somewhere/cache/ambrel"));
  }
  // A relative cache home does not count.
  const ScopedVariable xdg("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(search::DefaultCacheFolder(), fs::path("/home/someone/.cache/ambrel"));
}

// The permission bits of what `path` names itself, a link not followed.
mode_t ModeOf(const fs::path& path) {
  struct stat status;
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so 01777 is not
  // mistaken for 0777. A path that cannot be examined gives 0.
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Every path under `folder`, links not followed.
std::set<fs::path> TreeOf(const fs::path& folder) {
  // A set, so two snapshots compare equal whatever order the iterator used. The folder itself is
  // not in it, so its mode has to be checked separately.
  std::set<fs::path> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    paths.insert(entry.path());
  return paths;
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so this one call both sets the new one and saves the old.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

const search::PackageIdentity kPackage{1, 2, 3, 4};

// Needs no fixture, and adds to shard 0, which exists whatever number of shards Open is asked for.
search::IndexCache::Fill FillWithPageAbout(const std::string& word) {
  return [word](search::IndexBuilder& builder, std::string&) {
    builder.Add(0, "page.htm", {.title = "Title", .body = "a page about " + word});
    return true;
  };
}

TEST(IndexCachePrivacyTest, TheFolderAndEveryEntryAreTheUsersAloneWhateverTheUmask) {
  TempDir dir;
  // A mask of 0 takes no bits away, so the private modes found below must have been asked for by
  // the cache itself.
  const ScopedUmask permissive(0);
  // None of the three levels exists yet, so making the cache also has to make the parents, and
  // those must be private too.
  const fs::path folder = dir / "home" / ".cache" / "ambrel";
  const search::IndexCache cache(folder);
  EXPECT_EQ(cache.Refusal(), "");
  EXPECT_EQ(ModeOf(dir / "home"), 0700u);
  EXPECT_EQ(ModeOf(folder.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  std::vector<mode_t> whileBuilding;
  // Looks into the folder from within the build, since a check afterwards could not show that the
  // unfinished index was open to others for a while.
  const auto fill = [&](search::IndexBuilder& builder, std::string& error) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      whileBuilding.push_back(ModeOf(entry.path()));
    return FillWithPageAbout("quinces")(builder, error);
  };
  std::string error;
  ASSERT_NE(cache.Open(kPackage, 2, fill, error), nullptr) << error;
  // Exactly one entry, the build's own folder. The braces make a vector of one element, not one of
  // 0700 elements.
  EXPECT_EQ(whileBuilding, std::vector<mode_t>{0700u});

  const fs::path entry = cache.EntryOf(kPackage);
  EXPECT_EQ(ModeOf(entry), 0700u);
  std::size_t files = 0;
  for (const fs::path& path : TreeOf(entry)) {
    // Does not follow links, so a link would count as a file and fail the comparison with 0600.
    const bool isFolder = fs::is_directory(fs::symlink_status(path));
    EXPECT_EQ(ModeOf(path), isFolder ? 0700u : 0600u) << path;
    files += isFolder ? 0 : 1;
  }
  // Without this the loop would also pass on an entry holding no files.
  EXPECT_GT(files, 0u);
}

// Folders another user could use to read the indexes or plant others: each
// is refused as it is found, left as it was, and search works in memory.
TEST(IndexCachePrivacyTest, AFolderOthersCouldChangeIsRefusedAndIndexesAreBuiltInMemory) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const fs::path& folder)> make;
    std::string why;
  };
  // The mode is set in a separate step because the umask would cut down the one given at creation.
  const auto folderOfMode = [](fs::perms perms) {
    return [perms](const TempDir&, const fs::path& folder) {
      fs::create_directory(folder);
      fs::permissions(folder, perms);
    };
  };
  using fs::perms;
  const std::vector<Case> cases = {
      {"writable by all", folderOfMode(perms::all), "other users can write to it (mode 0777)"},
      {"writable by the group", folderOfMode(perms::owner_all | perms::group_all),
       "other users can write to it (mode 0770)"},
      {"sticky and writable by all", folderOfMode(perms::all | perms::sticky_bit),
       "other users can write to it (mode 1777)"},
      {"a link to a private folder",
       [](const TempDir& dir, const fs::path& folder) {
         fs::create_directory(dir / "elsewhere");
         // The target is private and would be accepted by itself, so the refusal can come from the
         // link alone.
         fs::permissions(dir / "elsewhere", perms::owner_all);
         fs::create_directory_symlink(dir / "elsewhere", folder);
       },
       "it is a symbolic link"},
      {"a dangling link",
       [](const TempDir& dir, const fs::path& folder) {
         // A check that followed the link would find nothing there and could take the folder for
         // one still to be made.
         fs::create_symlink(dir / "nowhere", folder);
       },
       "it is a symbolic link"},
      {"a file",
       [](const TempDir& dir, const fs::path& folder) {
         dir.WriteFile(folder.filename().string(), {'x'});
       },
       "it is not a folder"},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    TempDir dir;
    const fs::path folder = dir / "ambrel";
    refused.make(dir, folder);
    // Taken before the cache object exists, because its constructor already examines the folder
    // and could change it.
    const std::set<fs::path> before = TreeOf(dir.Path());
    const mode_t modeBefore = ModeOf(folder);

    const search::IndexCache cache(folder);
    EXPECT_EQ(cache.Refusal(),
              "not using the index cache '" + folder.string() + "': " + refused.why);
    std::string error;
    const std::unique_ptr<search::SearchIndex> index =
        cache.Open(kPackage, 2, FillWithPageAbout("medlars"), error);
    ASSERT_NE(index, nullptr) << error;
    EXPECT_EQ(index->Search("medlars", 10).size(), 1u);
    // Compared after a build and a search, so it also shows that the index in use was never
    // written below this directory.
    EXPECT_EQ(TreeOf(dir.Path()), before);
    EXPECT_EQ(ModeOf(folder), modeBefore);
  }
}

TEST(IndexCachePrivacyTest, AFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  // chown takes the bare number, so no account with this id has to exist.
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  const fs::path folder = dir / "ambrel";
  fs::create_directory(folder);
  // Mode 0700 rules out the complaint about other writers and leaves the owner as the one reason
  // to refuse.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);

  const search::IndexCache cache(folder);
  EXPECT_EQ(cache.Refusal(), "not using the index cache '" + folder.string() +
                                 "': it belongs to another user (uid 65534)");
  std::string error;
  const std::unique_ptr<search::SearchIndex> index =
      cache.Open(kPackage, 2, FillWithPageAbout("medlars"), error);
  ASSERT_NE(index, nullptr) << error;
  EXPECT_EQ(index->Search("medlars", 10).size(), 1u);
  // Root could write here in spite of the owner, so an empty folder shows that the cache kept to
  // its refusal and was not merely stopped by permissions.
  EXPECT_TRUE(fs::is_empty(folder));
}

// An older version left the folder readable by all: it was ours, so it is
// closed, and the indexes in it are still used.
TEST(IndexCachePrivacyTest, OurFolderThatOthersCouldReadIsClosedToThem) {
  TempDir dir;
  const fs::path folder = dir / "ambrel";
  std::string error;
  // The temporary cache is gone at the end of this statement; the index it built stays on disk for
  // the second cache.
  ASSERT_NE(search::IndexCache(folder).Open(kPackage, 1, FillWithPageAbout("figs"), error), nullptr)
      << error;
  // Opened up to mode 0755 after the build, so that the next cache finds the folder this way.
  // Others may read but not write, which is why it is repaired and not refused.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

  const search::IndexCache cache(folder);
  EXPECT_EQ(cache.Refusal(), "");
  EXPECT_EQ(ModeOf(folder), 0700u);
  // Fails if it is ever run, so a rebuild would make Open return null with this message, and a
  // result proves that the kept index was used.
  const auto mustNotBuild = [](search::IndexBuilder&, std::string& fillError) {
    fillError = "built again";
    return false;
  };
  const std::unique_ptr<search::SearchIndex> kept = cache.Open(kPackage, 1, mustNotBuild, error);
  ASSERT_NE(kept, nullptr) << error;
  EXPECT_EQ(kept->Search("figs", 10).size(), 1u);
}

}  // namespace
