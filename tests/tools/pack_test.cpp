// pack's short stored names and its rewriting of the references of HTML and
// CSS to them; natively also pack itself, run as a user runs it, on a tree
// with long names, names that differ only in letter case and links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/ambrel/link_rewrite.h"
#include "tools/ambrel/pack_names.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Finding references

std::vector<std::string> Found(std::string_view text, DocumentKind kind) {
  // The URLs are copied in the order the spans come, and the tests compare that order too.
  std::vector<std::string> urls;
  for (const UrlSpan& span : FindReferences(text, kind))
    urls.emplace_back(text.substr(span.offset, span.length));
  return urls;
}

struct ReferenceCase {
  const char* text;
  DocumentKind kind;
  std::vector<std::string> urls;
};

TEST(FindReferences, FindsEveryUrlOfHtmlAndCss) {
  const DocumentKind html = DocumentKind::Html;
  const DocumentKind css = DocumentKind::Css;
  // A comma inside a srcset URL belongs to it, as in "a,b.png", while one at its end separates
  // candidates. Spaces around a quoted URL are not part of the span. At the end of the text an
  // open quote still gives its URL, but an attribute or url( with nothing after it gives none.
  const ReferenceCase cases[] = {
      {R"(<a href="a.htm">x</a>)", html, {"a.htm"}},
      {R"(<A HREF='b c.htm'>)", html, {"b c.htm"}},
      {"<img src=pic.png alt=x>", html, {"pic.png"}},
      {"<img src=pic.png>", html, {"pic.png"}},
      {R"(<link rel=stylesheet href = " s.css " />)", html, {"s.css"}},
      {R"(<img srcset="a.png 1x, b.png 2x,c.png">)", html, {"a.png", "b.png", "c.png"}},
      {R"(<img srcset="a,b.png 100w, c.png 2x">)", html, {"a,b.png", "c.png"}},
      {R"(<form action="go.cgi"><video poster=p.jpg><object data="o.svg">)",
       html,
       {"go.cgi", "p.jpg", "o.svg"}},
      // Attributes that only look like URL ones, closing tags, comments and
      // scripts hold none.
      {R"(<a data-href="x.htm" title="href=y.htm">)", html, {}},
      {R"(<!-- <a href="c.htm"> --><a href="d.htm">)", html, {"d.htm"}},
      {R"(<script>var s = '<img src="e.png">';</script><img src="f.png">)", html, {"f.png"}},
      {R"(<SCRIPT src="j.js"></SCRIPT>)", html, {"j.js"}},
      {R"~(<div style="background: url('g.png')">)~", html, {"g.png"}},
      {"<style>@import 'h.css'; p { background: url(i.png) }</style>", html, {"h.css", "i.png"}},
      {R"(<a href="">)", html, {}},
      {"<a href=", html, {}},
      {R"(<a href="unterminated)", html, {"unterminated"}},
      {R"~(p { background: url("a.png") } q { background: URL( b.png ) })~",
       css,
       {"a.png", "b.png"}},
      {R"~(@import "x.css"; @import url(y.css) screen;)~", css, {"x.css", "y.css"}},
      {R"~(/* url(no.png) */ p { content: "url(no.png)"; list-style: url('yes.png') })~",
       css,
       {"yes.png"}},
      {"p { b: myurl(no.png) }", css, {}},
      {"p { background: url(", css, {}},
  };
  for (const ReferenceCase& c : cases) EXPECT_EQ(Found(c.text, c.kind), c.urls) << c.text;
}

TEST(RewriteReferences, ChangesOnlyTheUrlsTheMapperGives) {
  std::string text =
      R"(<a href="old.htm#top" title="old.htm"><img src=old.htm srcset="old.htm 2x, keep.png 3x">)";
  // Counts replaced URLs, not the ones offered: href, src and the first srcset candidate make 3.
  // The mapper declines keep.png, and the title is no reference although its text matches.
  const std::size_t count = RewriteReferences(
      text, DocumentKind::Html, [](std::string_view url) -> std::optional<std::string> {
        if (!url.starts_with("old.htm")) return std::nullopt;
        // "old.htm" is 7 characters long, so what follows it is kept: "old.htm#top" becomes
        // "n~1.htm#top".
        return "n~1.htm" + std::string(url.substr(7));
      });
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(
      text,
      R"(<a href="n~1.htm#top" title="old.htm"><img src=n~1.htm srcset="n~1.htm 2x, keep.png 3x">)");
}

TEST(SplitRelativeReference, LeavesAbsoluteUrlsAlone) {
  // A scheme, a leading slash or a host makes a URL absolute; a bare fragment, a bare query and an
  // empty text have no path to split.
  for (const char* url : {"http://x/a.htm", "data:image/png;base64,AAAA", "mailto:a@b",
                          "javascript:go()", "/top.htm", "//host/a", "#here", "?q=1", ""}) {
    EXPECT_FALSE(SplitRelativeReference(url)) << url;
  }
  const std::optional<RelativeReference> reference =
      SplitRelativeReference("../lib/a%20b.htm?x=1#f");
  ASSERT_TRUE(reference);
  // Segments come back undecoded, "%20" included, and ".." is not resolved; both are left to the
  // caller.
  EXPECT_EQ(reference->segments, (std::vector<std::string_view>{"..", "lib", "a%20b.htm"}));
  EXPECT_EQ(reference->rest, "?x=1#f");
  // A colon after a slash is no scheme's.
  EXPECT_TRUE(SplitRelativeReference("a/b:c.htm"));
}

// ---------------------------------------------------------------------------
// Stored names

TEST(AssignStoredNames, GivesShortUniqueNamesThatKeepTheExtension) {
  const std::vector<std::u16string> names = {
      u"faq.html",  u"multiprocessing.shared_memory.html",        u"FAQ.html", u"Faq.html",
      u"short.htm", u"a-folder-name-without-any-extension-at-all"};
  // The result runs parallel to the input, so `stored[i]` belongs to `names[i]`.
  const std::vector<StoredName> stored = AssignStoredNames(names);
  ASSERT_EQ(stored.size(), names.size());
  // The first in the listing's order keeps its name.
  EXPECT_EQ(stored[2].stored, u"FAQ.html");
  // "FAQ.html" is third in the input but first of the three spellings by character code, and so
  // the one that keeps its name in whatever order the folder is listed.
  EXPECT_EQ(stored[2].reason, RenameReason::None);
  EXPECT_EQ(stored[4].stored, u"short.htm");
  EXPECT_EQ(stored[0].reason, RenameReason::CaseClash);
  EXPECT_EQ(stored[3].reason, RenameReason::CaseClash);
  EXPECT_EQ(stored[1].reason, RenameReason::TooLong);
  // Gathers the names in lower case. An insertion that fails means that two stored names differ at
  // most in letter case, which a compound file cannot tell apart.
  std::set<std::u16string> folded;
  for (const StoredName& name : stored) {
    // A compound file's entry name holds at most 31 UTF-16 units besides its terminating zero.
    EXPECT_LE(name.stored.size(), 31u);
    std::u16string lower = name.stored;
    // Folds A to Z only, which is enough for the ASCII names of this test.
    for (char16_t& c : lower) c = (c >= u'A' && c <= u'Z') ? c + 32 : c;
    EXPECT_TRUE(folded.insert(lower).second);
  }
  // These are the renamed files. The last name, of 42 characters, has no extension to keep, so
  // only the loop above checks it.
  for (const std::size_t i : {0, 1, 3}) EXPECT_TRUE(stored[i].stored.ends_with(u".html"));
  // The same folder, listed in another order, gets the same names.
  const std::vector<std::u16string> reversed(names.rbegin(), names.rend());
  // Name i stands at position 5 - i of the reversed list of six, hence the index in the
  // comparison.
  const std::vector<StoredName> again = AssignStoredNames(reversed);
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(again[names.size() - 1 - i].stored, stored[i].stored);
}

TEST(AssignStoredNames, NeverTakesANameAlreadyInTheFolder) {
  // A name already there that a short name of another would be.
  const std::u16string longName = u"multiprocessing.shared_memory.html";
  // Packed alone, the long name shows which short name it would get. That very name then joins it
  // in the folder, so the test needs no knowledge of how short names are formed.
  const std::u16string shortOne = AssignStoredNames(std::vector{longName})[0].stored;
  const std::vector<StoredName> stored = AssignStoredNames(std::vector{longName, shortOne});
  // The name that fits keeps its place even though it is listed second; the long one has to find
  // another.
  EXPECT_EQ(stored[1].stored, shortOne);
  EXPECT_NE(stored[0].stored, shortOne);
  EXPECT_LE(stored[0].stored.size(), 31u);
}

TEST(IsOnlyTooLong, TellsLengthFromOtherProblems) {
  // 32 characters, one more than fits.
  EXPECT_TRUE(IsOnlyTooLong(u"a-name-of-thirty-two-characters2"));
  EXPECT_FALSE(IsOnlyTooLong(u"short.htm"));
  // Too long as well, but '!' is not allowed in a compound file's names, so length is not its only
  // problem.
  EXPECT_FALSE(IsOnlyTooLong(u"a-name-of-thirty-two-characters-with!"));
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// pack, run as a user runs it

struct ToolRun {
  // Stays apart from every exit status, which runs from 0 to 255.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary, so that contents can be compared byte for byte. A file that cannot be opened
// reads as empty text.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Between single quotes the shell takes each character literally, spaces and '$' included. The
// text itself must hold no single quote.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Gives each test a temporary folder of its own, where the source tree, the packages and the
// tool's captured output all lie.
class PackTest : public ::testing::Test {
 protected:
  TempDir dir;

  // Runs the tool through the shell and waits for it. Both output streams go to files, which are
  // read back once it has ended.
  ToolRun Tool(const std::vector<std::string>& args) {
    std::string command = Quoted(AMBREL_TOOL_PATH);
    for (const std::string& arg : args) command += " " + Quoted(arg);
    const fs::path out = dir / "out";
    const fs::path err = dir / "err";
    // With input from /dev/null, a tool that reads its standard input meets the end at once
    // instead of waiting on a terminal.
    command += " </dev/null >" + Quoted(out.string()) + " 2>" + Quoted(err.string());
    ToolRun run;
    const int status = std::system(command.c_str());
    // The value from `system` is a wait status, not an exit code, and has to be unpacked first.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadText(out);
    run.err = ReadText(err);
    // Removed so that a test which looks through the folder sees only what the tool and the test
    // itself left there.
    fs::remove(out);
    fs::remove(err);
    return run;
  }

  void Write(const std::string& relative, const std::string& text) {
    dir.WriteFile(relative, Bytes(text));
  }

  // A tree with a name too long, two that differ only in letter case, a
  // link into a sibling folder and CSS that names the long one.
  void WriteTree() {
    // Three of these references name something that gets renamed: the first link, "faq.html?x" and
    // the first srcset candidate. "FAQ.html" keeps its name, and the script and the http URL do
    // not change.
    Write("src/index.html",
          R"(<a href="library/multiprocessing.shared_memory.html#s">m</a>)"
          R"(<a href=FAQ.html>F</a><a href='faq.html?x'>f</a>)"
          R"(<script src="_static/jquery.js"></script>)"
          R"(<img srcset="library/multiprocessing.shared_memory.html 1x, http://x/y.png 2x">)");
    Write("src/library/multiprocessing.shared_memory.html",
          R"(<link href="../css/site.css" rel=stylesheet><a href="../index.html">up</a>)");
    Write("src/FAQ.html", "upper");
    Write("src/faq.html", "lower");
    Write("src/css/site.css",
          R"~(p { background: url(../library/multiprocessing.shared_memory.html) })~");
    Write("shared/jquery.js", "jq");
    fs::create_directories(dir / "src/_static");
    // The target lies outside src, so the script gets into a package only when links are followed.
    fs::create_symlink(dir / "shared/jquery.js", dir / "src/_static/jquery.js");
  }

  // A failure is recorded but does not stop the test; the caller then gets whatever was printed.
  std::string Cat(const std::string& package, const std::string& inner) {
    const ToolRun run = Tool({"cat", (dir / package).string(), inner});
    EXPECT_EQ(run.status, 0) << inner << ": " << run.err;
    return run.out;
  }

  // Every relative reference of a stored document leads to a stored stream.
  void ExpectReferencesResolve(const std::string& package, const std::string& document,
                               DocumentKind kind) {
    const std::string text = Cat(package, document);
    const fs::path folder = fs::path(document).parent_path();
    for (const UrlSpan& span : FindReferences(text, kind)) {
      const std::string url = text.substr(span.offset, span.length);
      const std::optional<RelativeReference> reference = SplitRelativeReference(url);
      // Absolute URLs, such as the http one in the index, lead out of the package and are not
      // checked.
      if (!reference) continue;
      // Cuts the query and fragment off the end: "a.htm#s" leaves "a.htm".
      const std::string path = url.substr(0, url.size() - reference->rest.size());
      // References start from the document's folder: for css/site.css, "../library/x.html" becomes
      // "library/x.html", a path that `cat` takes.
      const std::string inner = (folder / path).lexically_normal().generic_string();
      EXPECT_EQ(Tool({"cat", (dir / package).string(), inner}).status, 0)
          << url << " in " << document;
    }
  }
};

// `ambrel ls` of a package without its first line, which names the package.
std::string ListingBody(const std::string& listing) {
  // Without a line break `find` gives npos, and `substr` would throw for a start beyond the end;
  // the smaller of the two gives an empty body instead.
  return listing.substr(std::min(listing.find('\n'), listing.size()));
}

TEST_F(PackTest, StoresNamesItCannotHoldUnderShortOnesAndRewritesReferences) {
  WriteTree();
  const ToolRun pack = Tool({"pack", (dir / "src").string(), (dir / "a.amb").string()});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // The two are the long name and "faq.html"; "FAQ.html" is stored as it is.
  EXPECT_NE(pack.out.find("stored 2 names"), std::string::npos) << pack.out;
  // Three references in index.html and one in site.css. The page in library names only files that
  // keep their names, so it does not count.
  EXPECT_NE(pack.out.find("rewrote 4 references in 2 documents"), std::string::npos) << pack.out;
  EXPECT_NE(pack.err.find("skipped 1 symbolic link"), std::string::npos) << pack.err;
  EXPECT_NE(pack.err.find("'_static/jquery.js'"), std::string::npos) << pack.err;
  // The link that was skipped must not have left a stream under its name.
  EXPECT_NE(Tool({"cat", (dir / "a.amb").string(), "_static/jquery.js"}).status, 0);

  // Also tells the stored name of the long page, which is rebuilt below: "multiprocessing.s" has
  // 17 characters, the part from '~' 9 and ".html" 5, together 31.
  const std::string index = Cat("a.amb", "index.html");
  EXPECT_EQ(index.find("shared_memory"), std::string::npos) << index;
  // The fragment here and the query below must survive the change of the path before them.
  EXPECT_NE(index.find("#s\""), std::string::npos) << index;
  EXPECT_NE(index.find("?x'"), std::string::npos) << index;
  EXPECT_NE(index.find("<a href=FAQ.html>"), std::string::npos) << index;
  EXPECT_NE(index.find("http://x/y.png 2x"), std::string::npos) << index;
  EXPECT_EQ(Cat("a.amb", "FAQ.html"), "upper");
  // A document that names nothing renamed is stored byte for byte.
  EXPECT_EQ(Cat("a.amb", "library/" + std::string("multiprocessing.s") +
                             index.substr(index.find("s~") + 1, 9) + ".html"),
            ReadText(dir / "src/library/multiprocessing.shared_memory.html"));

  // Packing again gives the same names.
  ASSERT_EQ(Tool({"pack", (dir / "src").string(), (dir / "b.amb").string()}).status, 0);
  // The first lines differ, as they name a.amb and b.amb, so only the rest is compared.
  EXPECT_EQ(ListingBody(Tool({"ls", (dir / "b.amb").string()}).out),
            ListingBody(Tool({"ls", (dir / "a.amb").string()}).out));

  // With the link followed, every reference leads to a stream.
  ASSERT_EQ(Tool({"pack", "-h", (dir / "src").string(), (dir / "c.amb").string()}).status, 0);
  ExpectReferencesResolve("c.amb", "index.html", DocumentKind::Html);
  ExpectReferencesResolve("c.amb", "css/site.css", DocumentKind::Css);
}

TEST_F(PackTest, StrictRefusesEveryNameAtOnceAndWritesNothing) {
  WriteTree();
  Write("src/more/another-name-much-too-long-for-a-compound-file.css", "");
  // Here the option follows the operands. Both spellings of a case clash are reported, although
  // without --strict one of them would keep its name.
  const ToolRun pack = Tool({"pack", (dir / "src").string(), (dir / "a.amb").string(), "--strict"});
  EXPECT_EQ(pack.status, 1);
  for (const char* name :
       {"'library/multiprocessing.shared_memory.html'", "'FAQ.html'", "'faq.html'",
        "'more/another-name-much-too-long-for-a-compound-file.css'"}) {
    EXPECT_NE(pack.err.find(name), std::string::npos) << name << "\n" << pack.err;
  }
  EXPECT_FALSE(fs::exists(dir / "a.amb"));
  // Beyond the missing package, no entry starting with ".ambrel" may remain in the folder it was
  // meant for.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".ambrel")) << entry.path();
}

TEST_F(PackTest, DereferenceFollowsLinksAndRefusesLoops) {
  WriteTree();
  fs::create_directory_symlink(dir / "shared", dir / "src/lib");
  // The second round packs onto the a.amb that the first one left, so an existing target has to be
  // accepted too.
  for (const char* flag : {"-h", "--dereference"}) {
    const ToolRun pack = Tool({"pack", flag, (dir / "src").string(), (dir / "a.amb").string()});
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.err.find("skipped"), std::string::npos) << pack.err;
    EXPECT_EQ(Cat("a.amb", "_static/jquery.js"), "jq");
    EXPECT_EQ(Cat("a.amb", "lib/jquery.js"), "jq");
  }

  // Leads from inside src back to src, a loop. It is made only now, since the packs above have to
  // succeed.
  fs::create_directory_symlink(dir / "src", dir / "src/library/up");
  // Makes src/css reachable twice, as css and as lib/css, which is no loop; the refusal is
  // expected to name 'library/up'.
  fs::create_directory_symlink(dir / "src/css", dir / "shared/css");
  const ToolRun loop = Tool({"pack", "-h", (dir / "src").string(), (dir / "b.amb").string()});
  EXPECT_EQ(loop.status, 1);
  EXPECT_NE(loop.err.find("'library/up'"), std::string::npos) << loop.err;
  EXPECT_NE(loop.err.find("never end"), std::string::npos) << loop.err;
  EXPECT_FALSE(fs::exists(dir / "b.amb"));
}
#endif

}  // namespace
