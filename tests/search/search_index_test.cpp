#include "search/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

struct Page {
  std::string path;
  std::string title;
  std::string body;
  std::string headings = {};
  double linkShare = 0.0;
};

search::PageText TextOf(const Page& page) {
  // A plain-text file is known by its name here, as the walk knows it.
  const bool plain = page.path.ends_with(".txt");
  return {page.title, page.body, page.headings, page.linkShare,
          plain ? search::PageKind::kPlainText : search::PageKind::kHtml};
}

std::unique_ptr<search::SearchIndex> IndexOf(
    const std::vector<Page>& pages,
    search::TextPages textPages = search::TextPages::kUnlessBesideHtml) {
  // Shards as the tool writes them: pages spread over three.
  const std::unique_ptr<search::IndexBuilder> builder =
      search::IndexBuilder::InMemory(3, textPages);
  for (std::size_t i = 0; i < pages.size(); ++i)
    builder->Add(i % 3, pages[i].path, TextOf(pages[i]));
  return builder->FinishInMemory();
}

std::vector<std::string> Paths(const std::vector<search::Hit>& hits) {
  std::vector<std::string> paths;
  for (const search::Hit& hit : hits) paths.push_back(hit.path);
  return paths;
}

class SearchIndexTest : public testing::Test {
 protected:
  const std::unique_ptr<search::SearchIndex> index = IndexOf({
      {"garden.htm", "The garden", "Planting tomatoes in the garden is easy & quick."},
      {"tomato.htm", "Tomatoes", "A tomato garden needs sun. Tomato vines grow tall."},
      {"beans.htm", "Beans", "Beans grow in any garden; the garden loves rain."},
      {"cafe.htm", "Caf\xC3\xA9", "The caf\xC3\xA9 sells garden seeds."},
      {"rare.htm", "Notes", "garden garden garden and one xylophone."},
  });

  std::vector<std::string> Find(const std::string& query) {
    return Paths(index->Search(query, 10));
  }
};

TEST_F(SearchIndexTest, ARareWordsPageComesFirst) {
  const std::vector<std::string> paths = Find("garden OR xylophone");
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths.front(), "rare.htm");
}

TEST_F(SearchIndexTest, WordsAreFoundInTheirOtherFormsAndInAnyCase) {
  EXPECT_EQ(Find("planted"), std::vector<std::string>{"garden.htm"});
  EXPECT_EQ(Find("PLANTING"), std::vector<std::string>{"garden.htm"});
  EXPECT_EQ(Find("tomatoes").size(), 2u);
  // Accents as typed.
  EXPECT_EQ(Find("caf\xC3\xA9"), std::vector<std::string>{"cafe.htm"});
  EXPECT_EQ(Find("CAF\xC3\x89"), std::vector<std::string>{"cafe.htm"});
  EXPECT_TRUE(Find("cafe").empty());
}

TEST_F(SearchIndexTest, PhrasesAndBooleanQueries) {
  EXPECT_EQ(Find("\"tomato garden\""), std::vector<std::string>{"tomato.htm"});
  // A phrase may hold stop words.
  EXPECT_EQ(Find("\"the garden loves\""), std::vector<std::string>{"beans.htm"});
  // Two words need both, in any order.
  EXPECT_EQ(Find("garden tomatoes").size(), 2u);
  EXPECT_EQ(Find("garden NOT tomato").size(), 3u);
  EXPECT_EQ(Find("garden -tomato").size(), 3u);
  EXPECT_EQ(Find("beans OR xylophone").size(), 2u);
  // Broken syntax is read as plain words.
  EXPECT_EQ(Find("\"xylophone"), std::vector<std::string>{"rare.htm"});
  EXPECT_EQ(Find("xylophone AND"), std::vector<std::string>{"rare.htm"});
}

TEST_F(SearchIndexTest, QueriesWithoutAContentWordAnswerNothing) {
  for (const char* query : {"", "   ", "the", "The OF and", "!!! ???", "AND OR", "\"the\"", "-the"})
    EXPECT_TRUE(Find(query).empty()) << query;
}

TEST_F(SearchIndexTest, SnippetsMarkTheQueryWordsAndAreEscaped) {
  const std::vector<search::Hit> hits = index->Search("planted", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "The garden");
  EXPECT_EQ(hits[0].snippet, "<b>Planting</b> tomatoes in the garden is easy &amp; quick.");
  EXPECT_GT(hits[0].score, 0.0);
}

TEST_F(SearchIndexTest, TheLimitKeepsTheBest) {
  const std::vector<search::Hit> all = index->Search("garden", 10);
  const std::vector<search::Hit> two = index->Search("garden", 2);
  ASSERT_EQ(two.size(), 2u);
  const std::vector<std::string> best = Paths(all);
  EXPECT_EQ(Paths(two), std::vector<std::string>(best.begin(), best.begin() + 2));
  EXPECT_TRUE(index->Search("garden", 0).empty());
}

// Serve's workers share one index.
TEST_F(SearchIndexTest, SearchesFromManyThreadsAtOnce) {
  const std::vector<std::string> expected = Find("garden");
  std::vector<std::vector<std::string>> found(8);
  {
    std::vector<std::jthread> threads;
    for (auto& paths : found) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) paths = Paths(index->Search("garden", 10));
      });
    }
  }
  for (const auto& paths : found) EXPECT_EQ(paths, expected);
}

// An index kept in a folder is read by each search through a database of
// its own: many threads at once find exactly what one finds alone, scores
// and snippets included, whichever of them open a database and whichever
// reuse one.
TEST(SearchIndexFolderTest, ConcurrentSearchesGiveWhatOneAtATimeGives) {
  TempDir dir;
  std::string error;
  const std::unique_ptr<search::IndexBuilder> builder =
      search::IndexBuilder::InFolder(dir / "index", 3, error);
  ASSERT_TRUE(builder) << error;
  const char* words[] = {"tide", "garden", "rain", "planting", "harbour", "lantern", "cedar"};
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string body = std::string(words[i % 7]) + " and " + words[(i * 3) % 7] + " in " +
                             words[(i * 5 + 1) % 7] + " number " + std::to_string(i) + ".";
    const std::string path = "page" + std::to_string(i) + ".htm";
    builder->Add(i % 3, path, TextOf({path, std::string("Page ") + words[i % 7], body}));
  }
  ASSERT_TRUE(builder->Finish(error)) << error;
  const std::unique_ptr<search::SearchIndex> index =
      search::SearchIndex::OpenFolder(dir / "index", error);
  ASSERT_TRUE(index) << error;

  const std::vector<std::string> queries = {
      "tide", "garden rain", "planted", "harbour OR cedar", "\"lantern in\"", "cedar -tide"};
  // A hit as a string: everything a search gives of it.
  const auto answer = [&](const std::string& query) {
    std::string text = std::to_string(index->Counts(query).pages) + ";";
    for (const search::Hit& hit : index->Search(query, 10))
      text += hit.path + "|" + std::to_string(hit.score) + "|" + hit.snippet + ";";
    return text;
  };
  std::vector<std::string> alone;
  for (const std::string& query : queries) alone.push_back(answer(query));
  const std::size_t titles = index->Titles().size();

  constexpr std::size_t kThreads = 16;
  std::vector<std::vector<std::string>> found(kThreads, std::vector<std::string>(queries.size()));
  std::vector<std::size_t> titlesFound(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          for (std::size_t q = 0; q < queries.size(); ++q) {
            const std::size_t which = (q + t) % queries.size();
            found[t][which] = answer(queries[which]);
          }
          titlesFound[t] = index->Titles().size();
        }
      });
    }
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(found[t], alone) << "thread " << t;
    EXPECT_EQ(titlesFound[t], titles);
  }
  EXPECT_EQ(index->Pages(), 60u);
}

// A folder's packages are searched side by side: different indexes at the
// same moment share no state that breaks.
TEST_F(SearchIndexTest, DifferentIndexesAreSearchedAtOnce) {
  std::vector<std::unique_ptr<search::SearchIndex>> indexes;
  for (int i = 0; i < 8; ++i) {
    indexes.push_back(IndexOf({{"a.htm", "Tides", "Planting by the tides " + std::to_string(i)},
                               {"b.htm", "Rain", "The rain on the garden."}}));
  }
  std::vector<std::vector<std::string>> found(indexes.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < indexes.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) found[t] = Paths(indexes[t]->Search("planted tide", 10));
      });
    }
  }
  for (const auto& paths : found) EXPECT_EQ(paths, std::vector<std::string>{"a.htm"});
}

// A plain-text copy of a page (Sphinx's _sources, a .txt beside its .html)
// is left out whichever comes first; a text file alone is kept, and all are
// when asked.
TEST(SearchIndexTextFilesTest, TextBesideItsHtmlPageIsLeftOut) {
  const std::vector<Page> pages = {
      {"_sources/guide/roses.rst.txt", "", "Roses need pruning."},
      {"guide/roses.html", "Roses", "Roses need pruning."},
      {"notes.html", "Notes", "Pruning notes."},
      {"notes.txt", "", "Pruning notes as text."},
      {"README.txt", "", "Pruning alone."},
      {"guide/_sources/tulips.md.txt", "", "Pruning tulips."},
  };
  EXPECT_EQ(Paths(IndexOf(pages)->Search("pruning", 10)).size(), 4u);
  std::vector<std::string> kept = Paths(IndexOf(pages)->Search("pruning", 10));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"README.txt", "guide/_sources/tulips.md.txt",
                                            "guide/roses.html", "notes.html"}));
  EXPECT_EQ(IndexOf(pages)->Pages(), 4u);
  EXPECT_EQ(IndexOf(pages, search::TextPages::kAll)->Search("pruning", 10).size(), 6u);
}

TEST(SearchIndexRankingTest, TitlesAndHeadingsOutrankTextAndLinkListsRankLast) {
  const std::string text = "json dumps writes json, and dumps more json with other words";
  const auto index = IndexOf({
      {"index.html", "Index", text, "", 0.95},
      {"plain.html", "Plain", text, "", 0.1},
      {"headed.html", "Headed", text, "json dumps", 0.1},
      {"titled.html", "Titled json", text, "", 0.1},
      {"json.html", "json \xE2\x80\x94 JSON encoder",
       "dumps once, json once and more words "
       "that the other pages do not hold at all"},
  });
  // The same text: the title's words and the headings' lift a page, and a
  // page that is mostly links sinks.
  const std::vector<std::string> paths = Paths(index->Search("json dumps", 10));
  ASSERT_EQ(paths.size(), 5u);
  const auto rank = [&](const char* path) { return std::find(paths.begin(), paths.end(), path); };
  EXPECT_LT(rank("headed.html"), rank("plain.html"));
  EXPECT_LT(rank("titled.html"), rank("plain.html"));
  EXPECT_EQ(paths.back(), "index.html");
  // Every word in the title: first, though its text matches least.
  const std::vector<search::Hit> encoder = index->Search("json encoder", 10);
  ASSERT_FALSE(encoder.empty());
  EXPECT_EQ(encoder.front().path, "json.html");
  EXPECT_GE(encoder.front().score, 1.0);
  EXPECT_LT(encoder.front().score, 2.0);
}

// Pages of a package most of whose titles end "| Kit Manual", besides
// `pages`: a site's name, shared by every page.
std::vector<Page> KitManual(std::vector<Page> pages) {
  for (const char* topic : {"Boxes", "Crates", "Hinges", "Screws", "Glue"})
    pages.push_back({std::string("kit/") + topic + ".html", std::string(topic) + " | Kit Manual",
                     std::string("All about ") + topic + " and how to use them."});
  return pages;
}

// Among pages whose titles hold every word, the one the title names comes
// first, then the one whose title is mostly the query, however much more
// the others' text says of it.
TEST(SearchIndexRankingTest, TheTitleNearestTheQueryComesFirstAmongFullTitles) {
  const std::string member = "vector vector grows; a vector constructor builds a vector of T";
  const auto index = IndexOf(KitManual({
      {"vector.html", "std::vector | Kit Manual", "A sequence container of elements."},
      {"vector/vector.html", "std::vector<T,Allocator>::vector | Kit Manual", member},
      {"vector/assign.html", "std::vector::assign | Kit Manual", member + " assign"},
      {"howto.html", "Argparse Tutorial | Kit Manual", "argparse argparse argparse tutorial"},
      {"argparse.html", "argparse \xE2\x80\x94 Parser for options | Kit Manual",
       "argparse parses options; more words that the tutorial does not have"},
  }));
  struct Case {
    const char* query;
    const char* first;
  } cases[] = {
      {"std::vector", "vector.html"},  // the title is the query
      {"STD vector", "vector.html"},   // in any case
      {"vector", "vector.html"},       // the shortest title that holds it
      {"argparse", "argparse.html"},   // the name the title gives, before its " - what it is"
  };
  for (const Case& c : cases) {
    const std::vector<search::Hit> hits = index->Search(c.query, 10);
    ASSERT_FALSE(hits.empty()) << c.query;
    EXPECT_EQ(hits.front().path, c.first) << c.query;
    // Still on the scale of a title that holds every word.
    EXPECT_GE(hits.front().score, 1.0) << c.query;
    EXPECT_LT(hits.front().score, 2.0) << c.query;
  }
}

// A suffix most titles share is found from the titles, and a title is the
// query without it: "Widget (Kit Manual)" names "widget", though the text of
// a longer title says much more of it.
TEST(SearchIndexRankingTest, ASuffixTheTitlesShareIsLeftOutOfTheComparison) {
  std::vector<Page> pages;
  for (const char* topic : {"Boxes", "Crates", "Hinges", "Screws", "Glue", "Widget"})
    pages.push_back({std::string(topic) + ".html", std::string(topic) + " (Kit Manual)",
                     std::string("About ") + topic + "."});
  pages.push_back({"parts.html", "Widget parts and tools (Kit Manual)",
                   "widget widget widget: every widget part, widget by widget"});
  const auto index = IndexOf(pages);
  const std::vector<search::Hit> hits = index->Search("widget", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, "Widget.html");
  // A word the suffix holds is still found in it.
  EXPECT_EQ(index->Search("manual", 10).size(), pages.size());
}

TEST(TitleAffixesTest, TheLongestStartAndEndMostTitlesShare) {
  struct Case {
    std::vector<std::string> titles;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {{"a - Site", "b c - Site", "d::e - Site", "f", "Site"}, "", " - Site"},
      {{"Timers | Node v18 Docs", "URL | Node v18 Docs", "Node v18 Docs", "HTTP/2 | Node v18 Docs"},
       "",
       " | Node v18 Docs"},
      {{"Guide: one", "Guide: two", "Guide: three", "Other one"}, "Guide: ", ""},
      // Shared by half only, or by every title whole: no affix.
      {{"a x", "b x", "c y", "d y"}, "", ""},
      {{"Other", "Other", "Other", "Other"}, "", ""},
      // Too few titles to tell.
      {{"a - Site", "b - Site"}, "", ""},
  };
  for (const Case& c : cases) {
    const search::TitleAffixes affixes = search::CommonTitleAffixes(c.titles);
    EXPECT_EQ(affixes.prefix, c.prefix) << c.titles.front();
    EXPECT_EQ(affixes.suffix, c.suffix) << c.titles.front();
  }
}

// A page of every page in one holds their words too, more often than each
// of them: the page it copies ranks above it. A package of a few pages is
// no copy of anything.
TEST(SearchIndexRankingTest, APageOfEveryPageInOneRanksBelowThePageItCopies) {
  std::vector<Page> pages;
  std::string all;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "topic" + std::to_string(i);
    std::string body = "the " + name + " module: its calls, a timer and a timer too. ";
    if (i == 3) body = "timers: timer set, timer cleared, a timer again, the timer module. ";
    body += "What each page explains at length, in words of its own that go on. ";
    pages.push_back({name + ".html", "Topic " + std::to_string(i), body, i == 3 ? "timer" : ""});
    all += body;
  }
  pages.push_back({"all.html", "Everything", all, "timer"});
  const std::vector<search::Hit> hits = IndexOf(pages)->Search("timer", 20);
  ASSERT_EQ(hits.size(), 13u);
  EXPECT_EQ(hits.front().path, "topic3.html");
  const std::vector<std::string> few =
      Paths(IndexOf({pages[3], pages[4], {"all.html", "Everything", pages[3].body + pages[4].body}})
                ->Search("timer", 10));
  ASSERT_EQ(few.size(), 3u);
  EXPECT_LT(std::find(few.begin(), few.end(), "all.html"),
            std::find(few.begin(), few.end(), "topic4.html"));
}

TEST(SearchIndexSnippetTest, TheStretchWithTheMostWordsIsShownMarked) {
  const std::string filler(300, 'x');
  const auto index = IndexOf({
      {"a.html", "Tea",
       "Tea opens the page. " + filler + " cups alone here. " + filler +
           " Brew tea in cups <hot> & strong, then more tea. " + filler},
      {"b.html", "Brewing kettles", "Nothing of it in the text. Second sentence."},
  });
  const std::vector<search::Hit> hits = index->Search("tea cups", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NE(hits[0].snippet.find("Brew <b>tea</b> in <b>cups</b> &lt;hot&gt; &amp; strong, "
                                 "then more <b>tea</b>."),
            std::string::npos)
      << hits[0].snippet;
  EXPECT_TRUE(hits[0].snippet.starts_with("...")) << hits[0].snippet;
  EXPECT_LE(hits[0].snippet.size(), 300u);
  // Found by the title alone: the first sentence.
  const std::vector<search::Hit> titled = index->Search("kettle", 10);
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(titled[0].snippet, "Nothing of it in the text....");
}

// A hostile page's words too long to be terms break neither the index nor
// its snippets.
TEST(SearchIndexSnippetTest, WordsTooLongForTheIndexArePassedOver) {
  const std::string huge(5000, 'q');
  const auto index = IndexOf({{"a.html", "Quartz " + huge, "quartz " + huge + " quartz end"}});
  const std::vector<search::Hit> hits = index->Find("quartz q", {.partialLastWord = true}).hits;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_LT(hits[0].snippet.size(), 400u) << hits[0].snippet.substr(0, 400);
}

TEST(SearchIndexPagingTest, PagesOfResultsTheTotalAndAPartialLastWord) {
  std::vector<Page> pages;
  for (int i = 0; i < 30; ++i)
    pages.push_back({"p" + std::to_string(i) + ".html", "Page " + std::to_string(i),
                     "lantern " + std::string(static_cast<std::size_t>(i), 'a') + " light"});
  const auto index = IndexOf(pages);
  const search::Results all = index->Find("lantern", {.limit = 30});
  EXPECT_EQ(all.total, 30u);
  const search::Results second = index->Find("lantern", {.start = 10, .limit = 10});
  EXPECT_EQ(second.total, 30u);
  ASSERT_EQ(second.hits.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(second.hits[i].path, all.hits[10 + i].path);
  EXPECT_TRUE(index->Find("lantern", {.start = 30, .limit = 10}).hits.empty());

  EXPECT_TRUE(index->Find("lant", {}).hits.empty());
  EXPECT_EQ(index->Find("lant", {.partialLastWord = true}).total, 30u);

  search::Results bare = index->Find("lantern", {.limit = 2, .snippets = false});
  ASSERT_EQ(bare.hits.size(), 2u);
  EXPECT_TRUE(bare.hits[0].snippet.empty());
  index->Snippets("lantern", bare.hits);
  EXPECT_NE(bare.hits[0].snippet.find("<b>lantern</b>"), std::string::npos);
}

// A package of one page weighs its words little on its own counts; weighed
// by the counts of every package searched, the same page scores the same.
TEST(SearchIndexCountsTest, CountsAddedUpMakeScoresOfIndexesCompare) {
  const Page lamp{"lamp.html", "Notes", "the lamp of the lighthouse"};
  const auto alone = IndexOf({lamp});
  std::vector<Page> pages{lamp};
  for (int i = 0; i < 30; ++i)
    pages.push_back(
        {"p" + std::to_string(i) + ".html", "Other", "harbour boats " + std::to_string(i)});
  const auto many = IndexOf(pages);
  const double ownAlone = alone->Search("lamp", 1).at(0).score;
  const double ownMany = many->Search("lamp", 1).at(0).score;
  EXPECT_LT(ownAlone, ownMany / 2);

  search::WordCounts counts = alone->Counts("lamp");
  counts.Add(many->Counts("lamp"));
  const double pooledAlone = alone->Find("lamp", {.counts = &counts}).hits.at(0).score;
  const double pooledMany = many->Find("lamp", {.counts = &counts}).hits.at(0).score;
  EXPECT_NEAR(pooledAlone, pooledMany, 1e-9);
}

TEST(SearchIndexRandomTest, ARandomPageIsOneOfTheIndex) {
  const auto index = IndexOf({{"a.html", "A", "one"}, {"b.html", "B", "two"}, {"c.txt", "", "x"}});
  std::set<std::string> seen;
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const std::optional<search::TitledPage> page = index->RandomPage(seed);
    ASSERT_TRUE(page.has_value());
    seen.insert(page->path);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.html", "b.html"}));
  EXPECT_FALSE(IndexOf({})->RandomPage(1).has_value());
}

// What reaches a reader is the text with its escapes decoded and the marks
// apart from it; a '<' that starts no mark is text.
TEST(SnippetPiecesTest, TextDecodedAndMarksApart) {
  using Piece = search::SnippetPiece;
  const std::vector<Piece> pieces = search::SnippetPieces("a &amp; <b>b&lt;i&gt;</b> &#39;<c</b>");
  ASSERT_EQ(pieces.size(), 6u);
  const Piece::Kind kinds[] = {Piece::kText,      Piece::kOpenMark, Piece::kText,
                               Piece::kCloseMark, Piece::kText,     Piece::kCloseMark};
  const char* texts[] = {"a & ", "", "b<i>", "", " '<c", ""};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].kind, kinds[i]) << i;
    EXPECT_EQ(pieces[i].text, texts[i]) << i;
  }
  EXPECT_TRUE(search::SnippetPieces("").empty());
}

}  // namespace
