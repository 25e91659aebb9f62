// Query times on warm indexes, as a server that keeps them open sees them:
// `search_queries INDEX_FOLDER...` opens each index once, then runs every
// query read from standard input (one a line) on all of them, as a search
// of a folder of packages does, and prints the median and the 95th
// percentile in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "search/search_index.h"

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<search::SearchIndex>> indexes;
  for (int i = 1; i < argc; ++i) {
    std::string error;
    indexes.push_back(search::SearchIndex::OpenFolder(argv[i], error));
    if (!indexes.back()) {
      std::fprintf(stderr, "search_queries: %s: %s\n", argv[i], error.c_str());
      return 1;
    }
  }
  std::vector<double> milliseconds;
  std::size_t hits = 0;
  for (std::string query; std::getline(std::cin, query);) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& index : indexes) hits += index->Search(query, 10).size();
    milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (milliseconds.empty()) return 1;
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto at = [&](double share) {
    return milliseconds[std::min(milliseconds.size() - 1,
                                 static_cast<std::size_t>(share * milliseconds.size()))];
  };
  std::printf("p50 %.2f ms p95 %.2f ms (%zu queries, %zu hits)\n", at(0.5), at(0.95),
              milliseconds.size(), hits);
  return 0;
}
