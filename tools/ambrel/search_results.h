// The pages a search found across packages, as `ambrel search` and the
// server report them: ranked together, and as JSON with the same keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "search/search_index.h"

struct PackageHit {
  std::string package;
  search::Hit hit;
};

// Ranks the hits of several packages together by score (`scoreOf(hit)`),
// each package's own order kept among equal scores, and keeps the best
// `limit`.
template <typename Found, typename ScoreOf>
void KeepBest(std::vector<Found>& hits, std::size_t limit, const ScoreOf& scoreOf) {
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const Found& a, const Found& b) { return scoreOf(a) > scoreOf(b); });
  if (hits.size() > limit)
    hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end());
}

// One object with the keys package, path, title, snippet and score.
nlohmann::json HitJson(const PackageHit& found);

// Compact JSON text; bytes that are not UTF-8 are replaced.
std::string JsonText(const nlohmann::json& value);
