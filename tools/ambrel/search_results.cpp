#include "tools/ambrel/search_results.h"

#include <algorithm>

void KeepBest(std::vector<PackageHit>& hits, std::size_t limit) {
  std::stable_sort(hits.begin(), hits.end(), [](const PackageHit& a, const PackageHit& b) {
    return a.hit.score > b.hit.score;
  });
  if (hits.size() > limit) hits.resize(limit);
}

nlohmann::json HitJson(const PackageHit& found) {
  return {{"package", found.package},
          {"path", found.hit.path},
          {"title", found.hit.title},
          {"snippet", found.hit.snippet},
          {"score", found.hit.score}};
}

std::string JsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
