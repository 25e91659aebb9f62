// Query times on warm indexes, as a server that keeps them open sees them:
// `search_queries INDEX_FOLDER...` opens each index once, then runs every
// query read from standard input (one a line) on all of them, as a search
// of a folder of packages does, and prints the median and the 95th
// percentile in milliseconds.
//
// `search_queries --judged FILE INDEX_FOLDER...` measures what a reader
// sees instead: FILE holds one query and the page judged right for it a
// line (tab-separated, '#' starts a comment); it prints, for each query,
// where that page ranked, then how many came first, how many of the top
// ten's snippets hold a word of their query (by stem), how many of the
// top ten are plain-text files, and the query times.
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_index.h"

namespace {

using Indexes = std::vector<std::unique_ptr<search::SearchIndex>>;

struct Timings {
  std::vector<double> milliseconds;

  void Print(const char* label) {
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double share) {
      return milliseconds[std::min(milliseconds.size() - 1,
                                   static_cast<std::size_t>(share * milliseconds.size()))];
    };
    std::printf("%sp50 %.2f ms p95 %.2f ms (%zu queries)\n", label, at(0.5), at(0.95),
                milliseconds.size());
  }
};

// Every index's best ten, best first across them, and the time taken.
std::vector<search::Hit> TopTen(const Indexes& indexes, const std::string& query,
                                Timings& timings) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<search::Hit> hits;
  for (const auto& index : indexes) {
    for (search::Hit& hit : index->Search(query, 10)) hits.push_back(std::move(hit));
  }
  timings.milliseconds.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  std::stable_sort(hits.begin(), hits.end(),
                   [](const search::Hit& a, const search::Hit& b) { return a.score > b.score; });
  if (hits.size() > 10) hits.resize(10);
  return hits;
}

std::set<std::string> Stems(std::string_view text) {
  const Xapian::Stem stemmer("english");
  std::set<std::string> stems;
  std::string word;
  const auto take = [&] {
    if (!word.empty()) stems.insert(stemmer(search::LowerCase(word)));
    word.clear();
  };
  for (Xapian::Utf8Iterator it(text.data(), text.size()); it != Xapian::Utf8Iterator(); ++it) {
    if (Xapian::Unicode::is_wordchar(*it)) {
      Xapian::Unicode::append_utf8(word, *it);
    } else {
      take();
    }
  }
  take();
  return stems;
}

bool HoldsAQueryWord(const search::Hit& hit, const std::set<std::string>& queryStems) {
  std::string text;
  for (const search::SnippetPiece& piece : search::SnippetPieces(hit.snippet)) text += piece.text;
  const std::set<std::string> found = Stems(text);
  return std::any_of(queryStems.begin(), queryStems.end(),
                     [&](const std::string& stem) { return found.contains(stem); });
}

int Judged(const char* file, const Indexes& indexes) {
  std::ifstream judged(file);
  if (!judged) {
    std::fprintf(stderr, "search_queries: cannot read %s\n", file);
    return 1;
  }
  Timings timings;
  std::size_t queries = 0, first = 0, snippets = 0, holding = 0, plainText = 0;
  for (std::string line; std::getline(judged, line);) {
    const std::size_t tab = line.find('\t');
    if (line.empty() || line.front() == '#' || tab == std::string::npos) continue;
    const std::string query = line.substr(0, tab);
    const std::string right = line.substr(tab + 1);
    const std::vector<search::Hit> hits = TopTen(indexes, query, timings);
    const auto at = std::find_if(hits.begin(), hits.end(),
                                 [&](const search::Hit& hit) { return hit.path == right; });
    ++queries;
    if (at == hits.begin() && !hits.empty()) ++first;
    const std::set<std::string> stems = Stems(query);
    for (const search::Hit& hit : hits) {
      ++snippets;
      if (HoldsAQueryWord(hit, stems)) ++holding;
      if (hit.path.ends_with(".txt")) ++plainText;
    }
    std::string rank = "not in 10";
    if (at != hits.end()) rank = std::to_string(at - hits.begin() + 1);
    std::printf("%-28s %-10s first: %s\n", query.c_str(), rank.c_str(),
                hits.empty() ? "-" : hits.front().path.c_str());
  }
  std::printf("right page first: %zu of %zu\n", first, queries);
  std::printf("snippets holding a query word: %zu of %zu\n", holding, snippets);
  std::printf("plain-text files in the top tens: %zu of %zu\n", plainText, snippets);
  if (!timings.milliseconds.empty()) timings.Print("");
  return 0;
}

int Timed(const Indexes& indexes) {
  Timings timings;
  std::size_t hits = 0;
  for (std::string query; std::getline(std::cin, query);) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& index : indexes) hits += index->Search(query, 10).size();
    timings.milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (timings.milliseconds.empty()) return 1;
  std::printf("(%zu hits) ", hits);
  timings.Print("");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* judged = nullptr;
  if (argc > 2 && std::string_view(argv[1]) == "--judged") {
    judged = argv[2];
    first = 3;
  }
  Indexes indexes;
  for (int i = first; i < argc; ++i) {
    std::string error;
    indexes.push_back(search::SearchIndex::OpenFolder(argv[i], error));
    if (!indexes.back()) {
      std::fprintf(stderr, "search_queries: %s: %s\n", argv[i], error.c_str());
      return 1;
    }
  }
  return judged ? Judged(judged, indexes) : Timed(indexes);
}
