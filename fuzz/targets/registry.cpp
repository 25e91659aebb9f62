/*
 * Keeps the constant table of fuzz targets and finds entries in it by name. The span and the found
 * pointer both refer to that one array, so they stay valid for the whole run and nobody frees
 * them.
 */
#include <algorithm>
#include <array>
#include <iterator>

#include "fuzz/targets.h"

namespace {

constexpr FuzzTarget kTargets[] = {
    {"request_url", &FuzzRequestUrl},
    {"settings", &FuzzSettings},
    {"content_stream", &FuzzContentStream},
    {"content_round_trip", &FuzzContentRoundTrip},
    {"storage_file", &FuzzStorageFile},
    {"registry_script", &FuzzRegistryScript},
#ifndef _WIN32
    // Our own compound-file reader is the native build's alone.
    {"compound_file", &FuzzCompoundFile},
    // So is search.
    {"page_text", &FuzzPageText},
#endif
};

}  // namespace

std::span<const FuzzTarget> FuzzTargets() { return kTargets; }

// Matches the whole name, case included: "Settings" finds nothing and gives null.
const FuzzTarget* FindFuzzTarget(const std::string& name) {
  const auto found = std::find_if(std::begin(kTargets), std::end(kTargets),
                                  [&](const FuzzTarget& target) { return name == target.name; });
  return found == std::end(kTargets) ? nullptr : &*found;
}
