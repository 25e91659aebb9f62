/*
 * Turns a hit into a JSON object and a JSON value into single-line text, without throwing on
 * invalid UTF-8.
 */
#include "tools/ambrel/search_results.h"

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
