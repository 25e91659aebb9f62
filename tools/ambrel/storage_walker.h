// Walking a package's storages as the tool reads them: the tree, element by
// element in the tool's order, and the path down to one stream. Both are
// bounded as the platform's reader is (platform::kMaxStorageDepth), on every
// system, so that a damaged tree nested without end ends the walk with a
// result, never with the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/storage.h"

// One element met on a walk, with where it is. The references live while the
// visit runs.
struct WalkedElement {
  platform::Storage& holder;                           // the open storage that holds it
  std::span<const platform::StorageElement> siblings;  // the holder's, sorted
  std::size_t index = 0;                               // its own place there
  const std::string& holderPath;                       // the holder's inner path, empty at the top
  int depth = 0;                                       // 0 for the elements at the top

  const platform::StorageElement& Element() const { return siblings[index]; }
  // Its inner path from the top: names (UTF-8) separated by '/'.
  std::string InnerPath() const;
};

// Where a walk stopped short: a storage that could not be listed or opened.
struct WalkFailure {
  enum class Step { kList, kOpen };
  Step step = Step::kList;
  HRESULT result = S_OK;
  std::u16string name;    // the storage's own name; empty for the top
  std::string innerPath;  // the storage's inner path; empty for the top
};

// Called for every element; for a sub-storage, true walks into it (after
// this call, before its next sibling), false passes it by.
using ElementVisitor = std::function<bool(const WalkedElement&)>;

// Visits every element under `root`, each storage's elements in the order
// SortedElements gives them. Nothing when the whole tree was visited.
std::optional<WalkFailure> WalkStorageTree(platform::Storage& root, const ElementVisitor& visit);

// The stored bytes of the stream that `names` lead to from `root`,
// sub-storages first.
HRESULT ReadStoredStreamAt(platform::Storage& root, const std::vector<std::u16string>& names,
                           std::vector<std::uint8_t>& stored);
