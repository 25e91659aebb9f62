// The inner path of a package stream: '/'-separated names, sub-storages first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage.h"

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

// Opens, from `root`, the storages that every name of `names` but the last
// names, one inside the other, into `opened` (outermost first, each held by
// the next); `innermost` is the last one opened, or `root`. The result of
// the first that does not open, and then `opened` holds those before it.
inline HRESULT OpenStoragesAbove(platform::Storage& root, const std::vector<std::u16string>& names,
                                 DWORD mode,
                                 std::vector<std::unique_ptr<platform::Storage>>& opened,
                                 platform::Storage*& innermost) {
  innermost = &root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    std::unique_ptr<platform::Storage> child;
    if (const HRESULT hr = innermost->OpenStorage(names[i].c_str(), mode, child); FAILED(hr)) {
      return hr;
    }
    opened.push_back(std::move(child));
    innermost = opened.back().get();
  }
  return S_OK;
}
