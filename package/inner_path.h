// The inner path of a package stream: '/'-separated names, sub-storages first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The names of an inner path, without the empty ones that a leading,
// trailing or doubled '/' leaves.
inline std::vector<std::u16string> SplitInnerPath(std::u16string_view innerPath) {
  std::vector<std::u16string> names;
  while (!innerPath.empty()) {
    const std::size_t slash = innerPath.find(u'/');
    const std::u16string_view name = innerPath.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::u16string_view::npos) break;
    innerPath.remove_prefix(slash + 1);
  }
  return names;
}
