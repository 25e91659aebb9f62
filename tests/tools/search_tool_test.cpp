// `ambrel search` run as a user runs it: the built tool in a child process
// with no terminal, its caches and temporary files in the test's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tests/support/compound_file_bytes.h"
#include "tests/support/package_settings.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Writes small packages into a folder of the test's own, runs the built tool on them in a child
// process, and checks its exit status, its output and what it leaves on disk. Each test goes from
// WritePackage to Search, which hands back a RunResult, and mostly on to JsonLines to read the
// hits. The index cache lives as long as the test, so a later Search in the same test meets what
// an earlier one kept. Runs go one after another, because each of them uses the same two output
// files.
struct RunResult {
  // Stays -1 when the child could not be started or waited for, a value no real run gives.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text. Binary mode keeps the bytes as they are.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads one JSON value from each line that ends in a newline. Empty output gives no lines, a tail
// without a newline is left out, and a line that is not JSON throws, which fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  // For "{}\n{}\n" the newlines are found at 2 and 5, so the pieces parsed start at 0 and 3, and
  // the search from 6 finds no more.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nlohmann::json::parse(out.substr(start, end - start)));
  return lines;
}

class SearchToolTest : public testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  TempDir dir;
  const fs::path home = dir / "home";
  // Not made by SetUp, so whatever appears here comes from the tool or from a test that makes it
  // on purpose.
  const fs::path cache = dir / "cache";
  const fs::path temp = dir / "tmp";

  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(temp);
  }

  // The tool, run in the test's folder with `args`; its home, cache home and
  // temporary folder are the test's own.
  RunResult Search(std::vector<std::string> args) {
    // The list is the function's own copy, so it can grow here. The tool's path comes first
    // because execv below takes argv[0] as the program to run.
    args.insert(args.begin(), {AMBREL_TOOL_PATH, "search"});
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change from here until execv.
    // The null pointer added next ends the list, as execv requires.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const fs::path outPath = dir / "out";
    const fs::path errPath = dir / "err";
    const pid_t child = fork();
    if (child == 0) {
      setsid();  // no terminal to ask a password on
      // Reading standard input gives end of file at once, so the tool cannot wait for typing
      // there.
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The steps run left to right and the first failure ends the child. _exit leaves without
      // running the exit handlers or flushing the buffers copied from the test process.
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
          chdir(dir.Path().c_str()) != 0 || setenv("HOME", home.c_str(), 1) != 0 ||
          setenv("XDG_CACHE_HOME", cache.c_str(), 1) != 0 || setenv("TMPDIR", temp.c_str(), 1) != 0)
        _exit(127);
      execv(argv[0], argv.data());
      // Reached only when execv failed, since a successful call does not return.
      _exit(127);
    }
    int status = 0;
    RunResult result;
    // There is no time limit: the test waits until the tool ends. When fork or waitpid fails, the
    // result goes back with its status of -1.
    if (child < 0 || waitpid(child, &status, 0) != child) return result;
    // A run ended by a signal gets 128 plus its number, so an abort (6) shows as 134 and cannot
    // pass for the tool's own status 0 or 1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    // Both files go before the next step: the password test reads every new file under this
    // folder, and output that quotes a page would count there as a leak.
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
  }

  // A package of `pages` (inner path to text); `raw` streams are stored as
  // given.
  fs::path WritePackage(const std::string& relative,
                        const std::map<std::u16string, std::string>& pages,
                        const std::u16string& password = u"",
                        const std::map<std::u16string, std::vector<std::uint8_t>>& raw = {}) {
    const fs::path path = dir / relative;
    // Lets a test name a package in a folder not yet there, such as "shelf/large.amb".
    fs::create_directories(path.parent_path());
    // The start file is named index.htm whether or not the pages include one; several tests write
    // packages without it.
    PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"index.htm", password));
    // A failed write is recorded but does not stop the function, so the caller still gets the
    // path. The map gives the pages in order of inner path, not in the order a test lists them.
    for (const auto& [inner, text] : pages)
      EXPECT_EQ(writer.AddStream(inner, Bytes(text), StreamEncoding::Both), S_OK);
    for (const auto& [inner, bytes] : raw) EXPECT_EQ(writer.AddRawStream(inner, bytes), S_OK);
    EXPECT_EQ(writer.Commit(), S_OK);
    return path;
  }

  // Every byte kept in the index cache, joined.
  std::string AllCachedText() const {
    // The iterator throws when the cache folder does not exist, so call this only after a run that
    // has kept an index.
    std::string all;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(cache)) {
      if (entry.is_regular_file()) all += ReadText(entry.path());
    }
    return all;
  }

  std::string Shown(const RunResult& result) {
    return "exit " + std::to_string(result.status) + "\nstderr: " + result.err +
           "\nstdout: " + result.out;
  }
};

TEST_F(SearchToolTest, FindsPagesInAPackageAndKeepsItsIndex) {
  WritePackage("garden.amb", {{u"index.htm",
                               "<title>Garden</title><p>Planting beans in spring.</p>"
                               "<script>var zebra = 1;</script>"},
                              {u"guide/rain.htm", "<h1>Rain</h1><p>The garden loves rain.</p>"}});
  // The page says "Planting" and the query "planted", so a hit needs both reduced to a common
  // form.
  RunResult run = Search({"garden.amb", "planted"});
  ASSERT_EQ(run.status, 0) << Shown(run);
  EXPECT_EQ(run.out,
            "package  garden.amb\npath     index.htm\ntitle    Garden\n"
            "         Planting beans in spring.\n\n");
  // Exactly one entry: the kept index, with no temporary file left beside it.
  ASSERT_EQ(std::distance(fs::directory_iterator(cache / "ambrel"), fs::directory_iterator()), 1);

  run = Search({"--json", "garden.amb", "rain"});
  ASSERT_EQ(run.status, 0) << Shown(run);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  EXPECT_EQ(lines[0]["package"], "garden.amb");
  EXPECT_EQ(lines[0]["path"], "guide/rain.htm");
  EXPECT_EQ(lines[0]["title"], "Rain");
  // Heading and paragraph are joined into one line, and both matches are marked in the letter case
  // of the page, with the full stop outside the mark.
  EXPECT_EQ(lines[0]["snippet"], "<b>Rain</b> The garden loves <b>rain</b>.");
  EXPECT_GT(lines[0]["score"].get<double>(), 0.0);

  // Nothing found is no error; script text and stop words find nothing.
  for (const char* query : {"zebra", "tulips", "the"}) {
    // "the" does occur in guide/rain.htm and "zebra" in the script of index.htm, so these two are
    // empty because such words are not searched for; "tulips" is in neither page.
    run = Search({"garden.amb", query});
    EXPECT_EQ(run.status, 0) << query << Shown(run);
    EXPECT_EQ(run.out, "") << query;
  }
}

TEST_F(SearchToolTest, ACacheOthersCanWriteIsRefusedOnceAndPagesAreStillFound) {
  WritePackage("library/a.amb", {{u"index.htm", "<p>lanterns on the quay</p>"}});
  WritePackage("library/b.amb", {{u"index.htm", "<p>a lantern in the window</p>"}});
  const fs::path folder = cache / "ambrel";
  fs::create_directories(folder);
  // Set apart from the creation, whose mode the process's umask would cut down; the message below
  // expects exactly 0777.
  fs::permissions(folder, fs::perms::all);

  const RunResult run = Search({"--json", "library", "lantern"});
  ASSERT_EQ(run.status, 0) << Shown(run);
  EXPECT_EQ(JsonLines(run.out).size(), 2u) << run.out;
  // The whole of standard error is compared, so a second warning for the second package would fail
  // here.
  EXPECT_EQ(run.err, "ambrel search: not using the index cache '" + folder.string() +
                         "': other users can write to it (mode 0777)\n");
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(SearchToolTest, AWindows1252PageIsFoundByItsAccentedWord) {
  // \xE9 and \xE8 are single Windows-1252 bytes, while the query below spells the same \xE9 letter
  // as the two UTF-8 bytes \xC3\xA9.
  WritePackage("menu.amb", {{u"index.htm", "<p>Caf\xE9 cr\xE8me</p>"}});
  const RunResult run = Search({"--json", "menu.amb", "caf\xC3\xA9"});
  ASSERT_EQ(run.status, 0) << Shown(run);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 1u) << run.out;
  // The snippet comes back in UTF-8, and the lower-case query has matched the capital C.
  EXPECT_EQ(lines[0]["snippet"], "<b>Caf\xC3\xA9</b> cr\xC3\xA8me");
}

TEST_F(SearchToolTest, AFolderIsSearchedWithItsSubFoldersButNotThroughLinks) {
  WritePackage("library/a.amb", {{u"index.htm", "<p>orchids in pots</p>"}});
  WritePackage("library/more/b.qzv", {{u"orchid.htm", "<p>many orchids, orchids everywhere</p>"}});
  WritePackage("elsewhere/c.amb", {{u"index.htm", "<p>orchids outside</p>"}});
  // Following either this folder link or the file link below would bring in c.amb, which also
  // holds the word, and give more than the two hits expected.
  fs::create_directory_symlink(dir / "elsewhere", dir / "library" / "linked");
  fs::create_symlink(dir / "elsewhere" / "c.amb", dir / "library" / "c-link.amb");
  // A name that is not UTF-8 names no package: passed over, never a failure.
  fs::copy_file(dir / "library" / "a.amb", dir / "library" / "\xff\xfe.amb");
  const RunResult run = Search({"--json", "library", "orchid"});
  ASSERT_EQ(run.status, 0) << Shown(run);
  const std::vector<nlohmann::json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  // The page with the word twice comes before the page with it once, although its package lies
  // deeper and has another extension.
  EXPECT_EQ(lines[0]["package"], "library/more/b.qzv");
  EXPECT_EQ(lines[0]["path"], "orchid.htm");
  EXPECT_EQ(lines[1]["package"], "library/a.amb");

  // Each package has one hit, so a single line shows that the limit holds for the whole answer and
  // not for each package.
  const RunResult limited = Search({"--json", "--limit", "1", "library", "orchid"});
  EXPECT_EQ(JsonLines(limited.out).size(), 1u) << Shown(limited);
}

// Every package's pages are weighed by the counts of all the packages
// searched: a package of one page, weighed alone, would make every word of
// it common and its best page rank below a passing mention in a large one.
TEST_F(SearchToolTest, AFolderRanksTheBestPageFirstWhateverTheSizeOfItsPackage) {
  std::map<std::u16string, std::string> large;
  const char* topics[] = {"soil", "compost", "pruning", "seeds", "hedges", "lawns", "ponds"};
  for (int n = 0; n < 200; ++n) {
    const std::string topic = topics[n % std::size(topics)];
    // The two letters are n % 26 and n / 26, so no two pages share a name: 0 gives "pageaa", 27
    // gives "pagebb" and 199 gives "pagerh". None of these pages holds the word searched for.
    large[u"notes/page" + std::u16string(1, u'a' + n % 26) + std::u16string(1, u'a' + n / 26) +
          u".htm"] = "<p>Notes on " + topic + " number " + std::to_string(n) + ": the " + topic +
                     " of the garden, kept through the year, with care and patience.</p>";
  }
  large[u"notes/travel.htm"] =
      "<p>A long letter about the journey south, the markets, the trains, the hills, the tea "
      "gardens, the old town and its walls, the river boats and, once, a monsoon that passed "
      "overnight, then more about the food, the people and the long way home.</p>";
  const std::string onePage = "<p>The monsoon: monsoon rains and monsoon winds.</p>";
  const struct {
    const char* label;
    std::u16string password;
    std::vector<std::string> extra;
  } cases[] = {
      {"plain", u"", {}},
      {"with a password", u"opensesame", {"--password-file", "right"}},
  };
  // The file ends in a newline that the package's password lacks, so the tool must leave it out.
  // The name "right" is found because the child runs in the test's folder.
  dir.WriteFile("right", Bytes("opensesame\n"));
  for (const auto& c : cases) {
    // Only the packages are cleared between the cases; the cache stays, so the second case runs
    // beside what the first left in it.
    fs::remove_all(dir / "shelf");
    WritePackage("shelf/large.amb", large);
    WritePackage("shelf/weather.amb", {{u"monsoon.htm", onePage}}, c.password);
    std::vector<std::string> args = {"--json", "shelf", "monsoon"};
    args.insert(args.begin(), c.extra.begin(), c.extra.end());
    const RunResult run = Search(args);
    ASSERT_EQ(run.status, 0) << c.label << Shown(run);
    const std::vector<nlohmann::json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << c.label << run.out;
    EXPECT_EQ(lines[0]["package"], "shelf/weather.amb") << c.label << run.out;
    EXPECT_EQ(lines[0]["snippet"],
              "The <b>monsoon</b>: <b>monsoon</b> rains and <b>monsoon</b> winds.")
        << c.label;
    EXPECT_EQ(lines[1]["path"], "notes/travel.htm") << c.label;
    // Searched alone, its words are weighed by its own counts: the scores
    // above are not those of each package on its own.
    const RunResult alone =
        Search({"--json", "--password-file", "right", "shelf/weather.amb", "monsoon"});
    ASSERT_EQ(JsonLines(alone.out).size(), 1u) << c.label << Shown(alone);
    // In the folder the word is on 2 of 202 pages and so counts as rare; alone it is on 1 page of
    // 1, which must score lower.
    EXPECT_LT(JsonLines(alone.out)[0]["score"].get<double>(), lines[0]["score"].get<double>())
        << c.label;
  }
}

TEST_F(SearchToolTest, APackageWithAPasswordNeverReachesTheDisk) {
  WritePackage("locked.amb", {{u"index.htm", "<p>The quetzalcoatl feather.</p>"}}, u"opensesame");
  dir.WriteFile("right", Bytes("opensesame\n"));
  dir.WriteFile("wrong", Bytes("letmein\n"));
  // Taken after the package and password files are written, so that the scan at the end can tell
  // the tool's files from the test's.
  const auto before = fs::file_time_type::clock::now();

  RunResult run = Search({"--json", "--password-file", "right", "locked.amb", "quetzalcoatl"});
  ASSERT_EQ(run.status, 0) << Shown(run);
  EXPECT_EQ(JsonLines(run.out).size(), 1u) << run.out;
  // "none" stands for giving no password file at all; with no terminal to ask on, that must fail
  // as the wrong password does.
  for (const char* file : {"wrong", "none"}) {
    run = file == std::string("none")
              ? Search({"locked.amb", "quetzalcoatl"})
              : Search({"--password-file", file, "locked.amb", "quetzalcoatl"});
    EXPECT_EQ(run.status, 1) << Shown(run);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("password"), std::string::npos) << run.err;
  }

  // The tool may leave the cache folder unmade or make it and keep it empty; both pass.
  EXPECT_FALSE(fs::exists(cache / "ambrel") && !fs::is_empty(cache / "ambrel"));
  // Covers the home, cache and temporary folders too, since all three lie under this one. It sees
  // what is left after the runs, not files already removed.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.Path())) {
    if (!entry.is_regular_file() || entry.last_write_time() < before) continue;
    EXPECT_EQ(ReadText(entry.path()).find("quetzalcoatl"), std::string::npos) << entry.path();
  }
}

// What `ambrel serve` runs in the background: each package's index built
// into the cache, searching nothing; one with a password never indexed, one
// that cannot be read named, and neither stops the others.
TEST_F(SearchToolTest, BuildIndexKeepsIndexesButNeverOneOfAPasswordPackage) {
  WritePackage("a.amb", {{u"index.htm", "<p>The albatross glides.</p>"}});
  WritePackage("locked.amb", {{u"index.htm", "<p>The quetzalcoatl feather.</p>"}}, u"opensesame");
  dir.WriteFile("junk.amb", Bytes("not a package at all"));
  WritePackage("b.amb", {{u"index.htm", "<p>The albatross lands.</p>"}});

  // The two packages that fail stand between the two that succeed, so b.amb is indexed only if the
  // tool goes on after each failure.
  const RunResult run = Search({"--build-index", "a.amb", "locked.amb", "junk.amb", "b.amb"});
  // One failure is enough for status 1, even though two indexes were built.
  EXPECT_EQ(run.status, 1) << Shown(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "ambrel search: it requires a password: it is indexed only in memory\n"
            "ambrel search: cannot open it: not a compound file (or a damaged one)\n")
      << run.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(cache / "ambrel"), fs::directory_iterator()), 2);
  EXPECT_EQ(AllCachedText().find("quetzalcoatl"), std::string::npos);
  // What it kept is what a search then finds, without building again.
  for (const char* package : {"a.amb", "b.amb"})
    EXPECT_EQ(JsonLines(Search({"--json", package, "albatross"}).out).size(), 1u) << package;
  // Still two entries: the searches have added none of their own.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache / "ambrel"), fs::directory_iterator()), 2);
}

TEST_F(SearchToolTest, ADamagedPageIsSkippedAndCounted) {
  // torn.htm is stored as raw pattern bytes, without the encoding that WritePackage gives ordinary
  // pages.
  WritePackage("worn.amb", {{u"index.htm", "<p>sturdy pages</p>"}}, u"",
               {{u"torn.htm", PatternBytes(3000, 5)}});
  const RunResult run = Search({"worn.amb", "sturdy"});
  // A damaged page leaves the status at 0, unlike a package that cannot be searched at all.
  ASSERT_EQ(run.status, 0) << Shown(run);
  EXPECT_NE(run.out.find("index.htm"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("1 damaged page skipped"), std::string::npos) << run.err;
}

TEST_F(SearchToolTest, APackageThatCannotBeSearchedIsNamedAndTheOthersStillAnswer) {
  WritePackage("shelf/good.amb", {{u"index.htm", "<p>The lighthouse at dusk.</p>"}});
  // One opens and its tree cannot be walked; one is no compound file at all.
  const fs::path broken = WritePackage(
      "shelf/broken.amb", {{u"index.htm", "<p>lighthouse</p>"}, {u"rooms/lamp.htm", "<p>x</p>"}});
  CompoundFileBytes bytes(broken);
  const std::uint32_t rooms = bytes.EntryNamed(u"rooms");
  // The walk goes down into "rooms" and meets "rooms" again, which is why the error expected below
  // names 'rooms/rooms'.
  bytes.Set(rooms, CompoundFileBytes::kChild, rooms);  // a storage that holds itself
  bytes.Save(broken);
  dir.WriteFile("shelf/junk.amb", PatternBytes(2000));

  for (int run = 0; run < 2; ++run) {  // the second finds good.amb's index kept
    const RunResult result = Search({"--json", "shelf", "lighthouse"});
    EXPECT_EQ(result.status, 1) << Shown(result);
    const std::vector<nlohmann::json> lines = JsonLines(result.out);
    // broken.amb has the word in its index.htm as well, yet gives no hit: a package whose tree
    // cannot be walked adds nothing to the answer.
    ASSERT_EQ(lines.size(), 1u) << Shown(result);
    EXPECT_EQ(lines[0]["package"], "shelf/good.amb");
    // The same two messages are expected in both rounds, so a failure is told again on the next
    // run.
    EXPECT_EQ(result.err,
              "ambrel search: cannot index 'shelf/broken.amb': cannot open 'rooms/rooms': the "
              "compound file is damaged\n"
              "ambrel search: cannot open 'shelf/junk.amb': not a compound file (or a damaged "
              "one)\n")
        << Shown(result);
  }
}

TEST_F(SearchToolTest, OptionsComeAnywhereBeforeTheDoubleDash) {
  WritePackage("garden.amb",
               {{u"wet.htm", "<p>beans in the rain</p>"}, {u"dry.htm", "<p>beans in the sun</p>"}});
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> paths;  // of the JSON lines, best first
  } cases[] = {
      {{"garden.amb", "beans", "--json", "-rain"}, {"dry.htm"}},
      {{"garden.amb", "--limit", "1", "sun", "--json"}, {"dry.htm"}},
      {{"--json", "garden.amb", "rain", "--limit", "5"}, {"wet.htm"}},
  };
  for (const auto& c : cases) {
    const RunResult run = Search(c.args);
    ASSERT_EQ(run.status, 0) << c.args[1] << Shown(run);
    std::vector<std::string> paths;
    for (const nlohmann::json& line : JsonLines(run.out)) paths.push_back(line["path"]);
    EXPECT_EQ(paths, c.paths) << c.args[1];
  }
  // After "--" an argument like an option is a word of the query.
  const RunResult ended = Search({"garden.amb", "--", "--rain"});
  EXPECT_EQ(ended.status, 0) << Shown(ended);
  // wet.htm is the page with "rain", so "--rain" was neither refused as an unknown option nor
  // taken to exclude the word, as "-rain" is above.
  EXPECT_TRUE(ended.out.starts_with("package  garden.amb\npath     wet.htm\n")) << Shown(ended);
}

TEST_F(SearchToolTest, BadArgumentsAreRefused) {
  // A sound package, so that the cases naming it can fail only because of their arguments.
  WritePackage("garden.amb", {{u"index.htm", "<p>beans</p>"}});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"garden.amb"},
                                             {"--limit", "0", "garden.amb", "beans"},
                                             {"--limit", "x", "garden.amb", "beans"},
                                             {"--password", "pw", "garden.amb", "beans"},
                                             {"--wide", "garden.amb", "beans"},
                                             {"garden.amb", "beans", "--wide"},
                                             {"garden.amb", "beans", "--limit"},
                                             {"missing.amb", "beans"}}) {
    const RunResult run = Search(args);
    EXPECT_EQ(run.status, 1) << Shown(run);
    EXPECT_TRUE(run.err.starts_with("ambrel search: ")) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Help needs no package or query and goes to standard output with status 0, while an empty
  // argument list is an error.
  const RunResult help = Search({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: ambrel search")) << help.out;
}

}  // namespace
