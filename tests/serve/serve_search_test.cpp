// Search in `ambrel serve`: the results page and its links, the JSON answer,
// narrowing to one package, a package with a password searched only by the
// session that gave it (and never indexed on disk), suggestions, pages of
// results and their total, a random page, the queries that answer nothing or
// are refused, and packages that cannot be searched named beside the others'
// results. The built tool runs as a child process
// with an index cache of its own.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package/package_writer.h"
#include "tests/serve/serve_process.h"
#include "tests/support/compound_file_bytes.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kPassword[] = "gull 7";

void WritePackage(const fs::path& path,
                  const std::vector<std::pair<std::u16string, std::string>>& streams,
                  const std::u16string& password = u"") {
  WriteServedPackage(path, u"index.htm", streams, password);
}

std::string Page(const std::string& title, const std::string& body) {
  return "<html><head><title>" + title + "</title></head><body><p>" + body + "</p></body></html>";
}

// The "package/path" of each result, in order.
std::vector<std::string> Places(const json& results) {
  std::vector<std::string> places;
  if (!results.is_array()) return places;
  for (const json& result : results)
    places.push_back(result["package"].get<std::string>() + "/" +
                     result["path"].get<std::string>());
  return places;
}

// The JSON answer of the server on `port` to a search for `query`.
json SearchAnswer(int port, const std::string& query, const std::string& cookie,
                  const std::string& extra = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60);
  const auto answer =
      client.Get("/search?q=" + httplib::detail::encode_query_param(query) + "&format=json" + extra,
                 {{"Cookie", cookie}});
  if (!answer || answer->status != 200) return json();
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json; charset=utf-8");
  return json::parse(answer->body, nullptr, false);
}

// The packages whose index the server on `port` is still building, as a
// search for `query` names them.
json Indexing(int port, const std::string& cookie, const std::string& query = "lighthouse") {
  const json answer = SearchAnswer(port, query, cookie);
  return answer.is_object() ? answer["indexing"] : json();
}

// Every byte of every file under `folder`, joined.
std::string AllBytesUnder(const fs::path& folder) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<std::uint8_t> bytes = ReadBytes(entry.path());
    all.append(bytes.begin(), bytes.end());
  }
  return all;
}

class ServeSearchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    cache_ = std::make_unique<TempDir>();
    scratch_ = std::make_unique<TempDir>();
    const fs::path& root = root_->Path();
    WritePackage(root / "coast.amb",
                 {{u"index.htm", Page("Coast guide", "Start here for the coast.")},
                  {u"pages/light.htm", Page("Lighthouse keeping & <lamps>",
                                            "The keeper trimmed the wicks of the lighthouse.")},
                  {u"pages/tide.htm", Page("Tide tables", "High water and low water, harbour.")}});
    fs::create_directories(root / "more");
    WritePackage(root / "more" / "harbour.amb",
                 {{u"index.htm", Page("Harbour", "Boats in the harbour at low water.")},
                  {u"quay.htm", Page("Light at the quay", "Lanterns on the quay.")}});
    WritePackage(root / "vault.amb",
                 {{u"index.htm", Page("Vault", "A hidden doubloon and the ledger.")}}, u"gull 7");
    // The server's index cache: its own, so the test sees what it writes.
    setenv("XDG_CACHE_HOME", cache_->Path().c_str(), 1);
    server_ = std::make_unique<ServeProcess>(root, scratch_->Path());
    unsetenv("XDG_CACHE_HOME");
    if (server_->Started()) indexed_ = WaitUntilIndexed(server_->Port(), server_->OpenSession());
  }
  static void TearDownTestSuite() {
    server_.reset();
    scratch_.reset();
    cache_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->Started()) << (server_ ? server_->Output() : "no server");
    ASSERT_TRUE(indexed_) << server_->Log();
  }

  static httplib::Client Client() {
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(60);
    return client;
  }

  static std::string OpenSession() { return server_->OpenSession(); }

  // An answer of the index's origin.
  static httplib::Result IndexGet(const std::string& target, const std::string& cookie) {
    return Client().Get(target.c_str(), {{"Cookie", cookie}});
  }

  // The results of a search's JSON answer.
  static json Results(const std::string& query, const std::string& cookie,
                      const std::string& extra = "") {
    const json answer = SearchAnswer(server_->Port(), query, cookie, extra);
    return answer.is_object() ? answer["results"] : json();
  }

  // Gives the password as a browser does: on the package's own origin,
  // entered from the index of session `cookie`, through its form.
  static void GivePassword(const std::string& cookie, const std::string& password) {
    Browsing browsing(server_->Port(), cookie);
    const auto origin = browsing.Enter("/vault.amb/");
    ASSERT_TRUE(origin);
    const httplib::Headers headers{{"Host", origin->first}, {"Cookie", origin->second}};
    auto client = Client();
    const auto form = client.Get("/vault.amb/", headers);
    ASSERT_TRUE(form);
    const std::string marker = "name=\"form_token\" value=\"";
    const std::size_t at = form->body.find(marker) + marker.size();
    const std::string token = form->body.substr(at, form->body.find('"', at) - at);
    const auto posted = client.Post("/vault.amb/", headers,
                                    httplib::Params{{"form_token", token}, {"password", password}});
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, password == kPassword ? 303 : 403);
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::unique_ptr<TempDir> cache_;
  static inline std::unique_ptr<TempDir> scratch_;
  static inline std::unique_ptr<ServeProcess> server_;
  static inline bool indexed_ = false;
};

TEST_F(ServeSearchTest, TheIndexPageHasASearchBoxAndResultsLinkThroughTheIndex) {
  const std::string cookie = OpenSession();
  const auto index = IndexGet("/", cookie);
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("action=\"/search\""), std::string::npos);
  EXPECT_NE(index->body.find("list=\"suggestions\""), std::string::npos);

  const auto page = IndexGet("/search?q=lighthouse%20keeper", cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  const std::string& html = page->body;
  EXPECT_NE(html.find("href=\"/coast.amb/pages/light.htm\""), std::string::npos) << html;
  // The title is escaped; only the snippet's marks are markup.
  EXPECT_NE(html.find("Lighthouse keeping &amp; &lt;lamps&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<lamps>"), std::string::npos);
  EXPECT_NE(html.find("<b>keeper</b>"), std::string::npos) << html;
  // The query typed comes back in the box, escaped.
  EXPECT_NE(html.find("value=\"lighthouse keeper\""), std::string::npos);

  // The link leads, as the index page's do, to the document's own origin.
  Browsing browsing(server_->Port(), cookie);
  std::string indexAnswer;
  const auto origin = browsing.Enter("/coast.amb/pages/light.htm", &indexAnswer);
  ASSERT_TRUE(origin) << indexAnswer;
  const auto document = Client().Get("/coast.amb/pages/light.htm",
                                     {{"Host", origin->first}, {"Cookie", origin->second}});
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 200);
  EXPECT_NE(document->body.find("trimmed the wicks"), std::string::npos);

  // A query that would be markup is shown as text.
  const auto hostile = IndexGet("/search?q=%3Cscript%3Ealert(1)%3C/script%3E", cookie);
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->body.find("<script>alert"), std::string::npos);
  EXPECT_NE(hostile->body.find("&lt;script&gt;alert(1)"), std::string::npos);
}

TEST_F(ServeSearchTest, JsonGivesTheToolsKeysAcrossPackagesAndPackageNarrows) {
  const std::string cookie = OpenSession();
  const json answer = SearchAnswer(server_->Port(), "low water", cookie);
  EXPECT_EQ(answer.size(), 5u) << answer;
  EXPECT_EQ(answer["skipped"], json::array());
  EXPECT_EQ(answer["indexing"], json::array());
  EXPECT_EQ(answer["total"], 2);
  EXPECT_EQ(answer["start"], 0);
  const json results = Results("low water", cookie);
  ASSERT_TRUE(results.is_array()) << results;
  const std::vector<std::string> places = Places(results);
  EXPECT_EQ(std::set<std::string>(places.begin(), places.end()),
            (std::set<std::string>{"coast.amb/pages/tide.htm", "more/harbour.amb/index.htm"}));
  for (const json& result : results) {
    EXPECT_EQ(result.size(), 5u) << result;
    EXPECT_TRUE(result["title"].is_string());
    EXPECT_TRUE(result["score"].is_number());
    EXPECT_NE(result["snippet"].get<std::string>().find("<b>"), std::string::npos) << result;
  }
  // Stemming reaches every form: "boat" finds "Boats".
  EXPECT_EQ(Places(Results("boat", cookie)),
            std::vector<std::string>{"more/harbour.amb/index.htm"});

  EXPECT_EQ(Places(Results("low water", cookie, "&package=more/harbour.amb")),
            std::vector<std::string>{"more/harbour.amb/index.htm"});
  EXPECT_EQ(Places(Results("low water", cookie, "&package=coast.amb")),
            std::vector<std::string>{"coast.amb/pages/tide.htm"});
  // A name that is not one of the listed packages finds nothing.
  EXPECT_EQ(Results("low water", cookie, "&package=../coast.amb"), json::array());
  EXPECT_EQ(Results("low water", cookie, "&package=nowhere.amb"), json::array());
}

TEST_F(ServeSearchTest, APasswordPackageIsSearchedOnlyBySessionsThatGaveItsPasswordAndNeverOnDisk) {
  const std::string cookie = OpenSession();
  EXPECT_EQ(Results("doubloon", cookie), json::array());
  GivePassword(cookie, "not it");
  EXPECT_EQ(Results("doubloon", cookie), json::array());
  GivePassword(cookie, kPassword);
  EXPECT_EQ(Places(Results("doubloon", cookie)), std::vector<std::string>{"vault.amb/index.htm"});
  const auto suggested = IndexGet("/suggest?q=vau", cookie);
  ASSERT_TRUE(suggested);
  EXPECT_NE(suggested->body.find("\"Vault\""), std::string::npos) << suggested->body;

  // Another browser has given no password.
  const std::string other = OpenSession();
  EXPECT_EQ(Results("doubloon", other), json::array());
  const auto notSuggested = IndexGet("/suggest?q=vau", other);
  ASSERT_TRUE(notSuggested);
  EXPECT_EQ(notSuggested->body.find("\"Vault\""), std::string::npos) << notSuggested->body;

  // The other packages' indexes are kept, each in a folder named by its
  // file's identity; the vault has none, and none of its words is written.
  struct stat vault {};
  ASSERT_EQ(stat((root_->Path() / "vault.amb").c_str(), &vault), 0);
  const std::string vaultInode = "-" + std::to_string(vault.st_ino) + "-";
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(cache_->Path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("index")) continue;
    ++entries;
    EXPECT_EQ(name.find(vaultInode), std::string::npos) << name;
  }
  EXPECT_EQ(entries, 2u);
  const std::string cached = AllBytesUnder(cache_->Path());
  EXPECT_EQ(cached.find("doubloon"), std::string::npos);
  EXPECT_EQ(cached.find("ledger"), std::string::npos);
}

TEST_F(ServeSearchTest, SuggestionsAreTitlesThatHoldTheWordsTypedBestFirst) {
  const std::string cookie = OpenSession();
  const auto suggest = [&](const std::string& typed) {
    const auto answer =
        IndexGet("/suggest?q=" + httplib::detail::encode_query_param(typed), cookie);
    return answer && answer->status == 200 ? json::parse(answer->body, nullptr, false) : json();
  };
  const auto titles = [&](const std::string& typed) {
    std::vector<std::string> found;
    for (const json& suggestion : suggest(typed)) {
      if (suggestion.contains("path")) found.push_back(suggestion["title"].get<std::string>());
    }
    return found;
  };
  struct Case {
    const char* typed;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      // A word's start anywhere in a title; a whole word before a start.
      {"ligh", {"Light at the quay", "Lighthouse keeping & <lamps>"}},
      {"keep", {"Lighthouse keeping & <lamps>"}},
      {"  LIGHTHOUSE   k", {"Lighthouse keeping & <lamps>"}},
      // Every word typed first, then those with fewer.
      {"quay light", {"Light at the quay", "Lighthouse keeping & <lamps>"}},
      {"tide t", {"Tide tables", "Light at the quay"}},
      {"eeping", {}},  // a word's start, not its middle
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(titles(c.typed), c.titles) << c.typed;

  // Each title links to its page; the last entry runs the search, the last
  // word as the start of one.
  const json answer = suggest("lighthouse k");
  ASSERT_EQ(answer.size(), 2u) << answer;
  EXPECT_EQ(answer[0]["link"], "/coast.amb/pages/light.htm");
  EXPECT_EQ(answer[1]["title"], "pages containing lighthouse k");
  EXPECT_EQ(answer[1]["link"], "/search?q=lighthouse%20k&partial=1");
  EXPECT_EQ(suggest(""), json::array());
  const json partial = Results("lighthouse kee", cookie, "&partial=1");
  EXPECT_EQ(Places(partial), std::vector<std::string>{"coast.amb/pages/light.htm"}) << partial;
  EXPECT_NE(partial[0]["snippet"].get<std::string>().find("<b>keeper</b>"), std::string::npos)
      << partial;
}

TEST_F(ServeSearchTest, ResultsComeAPageAtATimeWithTheirTotal) {
  const std::string cookie = OpenSession();
  const json all = SearchAnswer(server_->Port(), "water OR light OR coast", cookie);
  ASSERT_TRUE(all.is_object()) << all;
  const std::size_t total = all["total"].get<std::size_t>();
  ASSERT_GE(total, 4u) << all;
  const std::vector<std::string> places = Places(all["results"]);
  const json second = SearchAnswer(server_->Port(), "water OR light OR coast", cookie, "&start=2");
  EXPECT_EQ(second["start"], 2);
  EXPECT_EQ(second["total"], total);
  EXPECT_EQ(Places(second["results"]), std::vector<std::string>(places.begin() + 2, places.end()));
  // Scores compare across packages: they stay in one range.
  for (const json& result : all["results"]) {
    EXPECT_GT(result["score"].get<double>(), 0.0) << result;
    EXPECT_LT(result["score"].get<double>(), 2.0) << result;
  }

  const auto page = IndexGet("/search?q=water%20OR%20light%20OR%20coast&start=2", cookie);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<p id=\"total\">3&ndash;" + std::to_string(total) + " of " +
                            std::to_string(total) + "</p>"),
            std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("<ol id=\"results\" start=\"3\">"), std::string::npos);
  EXPECT_NE(page->body.find("id=\"previous\" rel=\"prev\" "
                            "href=\"/search?q=water%20OR%20light%20OR%20coast\""),
            std::string::npos)
      << page->body;
  const auto bad = IndexGet("/search?q=water&start=two&format=json", cookie);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(ServeSearchTest, ARandomPageIsOneOfThoseThatCanBeSearched) {
  const std::string cookie = OpenSession();
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    const auto picked = IndexGet(i % 2 ? "/random" : "/random?package=more/harbour.amb", cookie);
    ASSERT_TRUE(picked);
    ASSERT_EQ(picked->status, 303);
    EXPECT_EQ(picked->get_header_value("Cache-Control"), "no-store");
    const std::string where = picked->get_header_value("Location");
    if (i % 2 == 0) EXPECT_TRUE(where.starts_with("/more/harbour.amb/")) << where;
    seen.insert(where);
  }
  EXPECT_GE(seen.size(), 3u);
  // Never a page of a package this session gave no password for.
  for (const std::string& where : seen) EXPECT_FALSE(where.starts_with("/vault.amb")) << where;
  const auto none = IndexGet("/random?package=nowhere.amb", cookie);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST_F(ServeSearchTest, QueriesOfNothingAnswerNothingAndOverlongOnesAreRefused) {
  const std::string cookie = OpenSession();
  for (const std::string query :
       {"", "   ", "the of and", "!!! ??? ***", "\"\"", "NOT", "AND OR"}) {
    EXPECT_EQ(Results(query, cookie), json::array()) << "'" << query << "'";
  }
  const auto empty = IndexGet("/search?q=", cookie);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_NE(empty->body.find("id=\"none\""), std::string::npos);

  // Many words within the bound still search; past it the query is refused.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "tide ";
  EXPECT_EQ(Places(Results(many, cookie)), std::vector<std::string>{"coast.amb/pages/tide.htm"});
  const auto overlong = IndexGet("/search?q=" + std::string(2000, 'w') + "&format=json", cookie);
  ASSERT_TRUE(overlong);
  EXPECT_EQ(overlong->status, 400);
  EXPECT_TRUE(json::parse(overlong->body, nullptr, false).contains("error"));
  // A zero byte is refused wherever it is escaped, never cut off or kept.
  for (const char* ask :
       {"/search?q=ti%00de&format=json", "/search?q=tide&package=c%00&format=json",
        "/suggest?q=%00&format=json"}) {
    const auto zero = IndexGet(ask, cookie);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->status, 400) << ask;
    EXPECT_TRUE(json::parse(zero->body, nullptr, false).contains("error")) << ask;
  }

  // Without a session nothing is searched.
  const auto stranger = Client().Get("/search?q=tide&format=json");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
}

// A fresh server builds its indexes in the background: the first search
// answers from what is built (nothing yet), names what is being indexed, and
// finds the pages once the build is done; suggestions then answer without
// any search having run, and the server never held the build.
TEST(ServeSearchBackgroundTest, TheFirstSearchAnswersAtOnceAndSaysWhatIsBeingIndexed) {
  const TempDir root;
  const TempDir cache;
  const TempDir scratch;
  // Large enough that its build is still going when the first search comes.
  std::vector<std::pair<std::u16string, std::string>> pages;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    pages.emplace_back(u"p" + std::u16string(n.begin(), n.end()) + u".htm",
                       Page("Chart " + n, "Soundings of the channel, chart number " + n + "."));
  }
  pages.emplace_back(u"index.htm", Page("Beacon", "The lighthouse beacon turns."));
  WritePackage(root / "charts.amb", pages);
  setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  ServeProcess server(root.Path(), scratch.Path());
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(server.Started()) << server.Output();
  const std::string cookie = server.OpenSession();

  const json first = SearchAnswer(server.Port(), "lighthouse", cookie);
  EXPECT_EQ(first["results"], json::array()) << first;
  EXPECT_EQ(first["indexing"], json::array({"charts.amb"})) << first;
  httplib::Client client("127.0.0.1", server.Port());
  const auto page = client.Get("/search?q=lighthouse", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<p id=\"indexing\">Indexing 1 package&hellip;"), std::string::npos)
      << page->body;
  EXPECT_NE(page->body.find("<code>charts.amb</code>"), std::string::npos) << page->body;

  ASSERT_TRUE(WaitUntilIndexed(server.Port(), cookie)) << server.Log();
  EXPECT_EQ(Places(SearchAnswer(server.Port(), "lighthouse", cookie)["results"]),
            std::vector<std::string>{"charts.amb/index.htm"});
  const auto suggested = client.Get("/suggest?q=beac", {{"Cookie", cookie}});
  ASSERT_TRUE(suggested);
  EXPECT_NE(suggested->body.find("\"Beacon\""), std::string::npos) << suggested->body;
  EXPECT_EQ(server.Log().find("failed"), std::string::npos) << server.Log();
}

// A package that cannot be opened, or whose tree cannot be walked, is named
// with why beside the other packages' results; it is tried once for each
// version of its file.
TEST(ServeSearchFailureTest, APackageThatCannotBeSearchedIsNamedAndTheOthersStillAnswer) {
  const TempDir root;
  const TempDir cache;
  const TempDir scratch;
  WritePackage(root / "good.amb", {{u"index.htm", Page("Good", "The lighthouse at dusk.")}});
  const fs::path broken = root / "broken.amb";
  WritePackage(broken, {{u"index.htm", Page("Broken", "A lighthouse keeper.")},
                        {u"rooms/lamp.htm", Page("Lamp", "wicks")}});
  CompoundFileBytes bytes(broken);
  const std::uint32_t rooms = bytes.EntryNamed(u"rooms");
  bytes.Set(rooms, CompoundFileBytes::kChild, rooms);  // a storage that holds itself
  bytes.Save(broken);
  root.WriteFile("junk.amb", PatternBytes(2000));
  setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
  ServeProcess server(root.Path(), scratch.Path());
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(server.Started()) << server.Output();
  const std::string cookie = server.OpenSession();
  // The broken package's build fails in its own process; the good one is
  // built after it all the same.
  ASSERT_TRUE(WaitUntilIndexed(server.Port(), cookie)) << server.Log();

  const json skipped = {
      {{"package", "broken.amb"},
       {"reason", "cannot index it: cannot open 'rooms/rooms': the compound file is damaged"}},
      {{"package", "junk.amb"},
       {"reason", "cannot open it: not a compound file (or a damaged one)"}}};
  for (int ask = 0; ask < 2; ++ask) {
    const json answer = SearchAnswer(server.Port(), "lighthouse", cookie);
    EXPECT_EQ(Places(answer["results"]), std::vector<std::string>{"good.amb/index.htm"}) << answer;
    EXPECT_EQ(answer["skipped"], skipped);
  }
  httplib::Client client("127.0.0.1", server.Port());
  const auto page = client.Get("/search?q=lighthouse", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("href=\"/good.amb/index.htm\""), std::string::npos) << page->body;
  const std::size_t note = page->body.find("<p id=\"skipped\">");
  ASSERT_NE(note, std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<code>broken.amb</code>", note), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<code>junk.amb</code>", note), std::string::npos) << page->body;
  const auto suggested = client.Get("/suggest?q=goo", {{"Cookie", cookie}});
  ASSERT_TRUE(suggested);
  EXPECT_EQ(suggested->status, 200);
  EXPECT_NE(suggested->body.find("\"Good\""), std::string::npos) << suggested->body;

  // Four searches tried each broken package once.
  const std::string log = server.Log();
  EXPECT_NE(log.find("ambrel serve: the background index of 'broken.amb' failed: cannot index it: "
                     "cannot open 'rooms/rooms'"),
            std::string::npos)
      << log;
  for (const char* package : {"'broken.amb'", "'junk.amb'"}) {
    const std::string line = std::string("ambrel serve: cannot search ") + package;
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  }

  // Mended, it is indexed again, and meanwhile said to be.
  WritePackage(broken, {{u"index.htm", Page("Mended", "A lighthouse keeper.")}});
  const json meanwhile = SearchAnswer(server.Port(), "lighthouse keeper", cookie);
  EXPECT_EQ(meanwhile["skipped"], json::array({skipped[1]})) << meanwhile;
  ASSERT_TRUE(WaitUntilIndexed(server.Port(), cookie)) << server.Log();
  const json mended = SearchAnswer(server.Port(), "lighthouse keeper", cookie);
  EXPECT_EQ(Places(mended["results"]), std::vector<std::string>{"broken.amb/index.htm"}) << mended;
  EXPECT_EQ(mended["skipped"], json::array({skipped[1]}));
}

}  // namespace
