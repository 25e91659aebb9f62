#include "search/search_index.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Page {
  std::string path;
  std::string title;
  std::string body;
};

std::unique_ptr<search::SearchIndex> IndexOf(const std::vector<Page>& pages) {
  // Shards as the tool writes them: pages spread over three.
  const std::unique_ptr<search::IndexBuilder> builder = search::IndexBuilder::InMemory(3);
  for (std::size_t i = 0; i < pages.size(); ++i)
    builder->Add(i % 3, pages[i].path, {pages[i].title, pages[i].body});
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
