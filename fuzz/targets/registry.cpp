#include <algorithm>
#include <array>

#include "fuzz/targets.h"

namespace {

constexpr std::array<FuzzTarget, 4> kTargets = {{
    {"request_url", &FuzzRequestUrl},
    {"settings", &FuzzSettings},
    {"content_stream", &FuzzContentStream},
    {"storage_file", &FuzzStorageFile},
}};

}  // namespace

std::span<const FuzzTarget> FuzzTargets() { return kTargets; }

const FuzzTarget* FindFuzzTarget(const std::string& name) {
  const auto found = std::find_if(kTargets.begin(), kTargets.end(),
                                  [&](const FuzzTarget& target) { return name == target.name; });
  return found == kTargets.end() ? nullptr : &*found;
}
