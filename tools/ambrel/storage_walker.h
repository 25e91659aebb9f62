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
#include <string_view>
#include <vector>

#include "platform/storage.h"

// One element met on a walk, with where it is. The references live while the
// visit runs.
struct WalkedElement {
  platform::Storage& holder;                           // the open storage that holds it
  std::span<const platform::StorageElement> siblings;  // the holder's, sorted
  std::size_t index = 0;                               // its own place there
  const std::string& holderPath;                       // the holder's inner path (see InnerPath)
  int depth = 0;                                       // 0 for the elements at the top

  const platform::StorageElement& Element() const { return siblings[index]; }
  // Its inner path from the top: names (UTF-8) separated by '/', every name
  // written, an empty one too, so that "/x" is "x" in a storage named "" at
  // the top and "a//x" is "x" in the storage "" of "a".
  std::string InnerPath() const;
};

// The names that an inner path (as InnerPath writes it) leads through:
// every '/' separates two names, so "" is one empty name and "a//b" three.
std::vector<std::u16string> InnerPathNames(std::string_view innerPath);

// Where a walk stopped short: a storage that could not be listed or opened.
struct WalkFailure {
  enum class Step { kList, kOpen };
  Step step = Step::kList;
  HRESULT result = S_OK;
  std::u16string name;    // the storage's own name; empty for the top
  std::string innerPath;  // the storage's inner path; empty for the top
  bool top = false;       // the storage is the root (a sub-storage may be named "")
};

// Links of one listed storage that lead to no element: what hangs below them
// is missing from the walk. The references live while the visit runs.
struct WalkedLostLinks {
  std::span<const platform::LostLink> links;
  const std::string& storagePath;  // the storage's inner path (see WalkedElement::InnerPath)
  int depth = 0;                   // that of the storage's own elements: 0 for the top's
};

// Called for every element; for a sub-storage, true walks into it (after
// this call, before its next sibling), false passes it by.
using ElementVisitor = std::function<bool(const WalkedElement&)>;
// Called for a storage whose listing passed by links to no element, after
// it is listed and before its first element is visited.
using LostLinkVisitor = std::function<void(const WalkedLostLinks&)>;

// Visits every element under `root`, each storage's elements in the order
// SortedElements gives them, and, when `lost` is given, every storage whose
// tree holds links to no element. Nothing when the whole tree was visited.
std::optional<WalkFailure> WalkStorageTree(platform::Storage& root, const ElementVisitor& visit,
                                           const LostLinkVisitor& lost = nullptr);

// Where a lost link leads, as a listing says it: "a link to unused entry 7",
// "a link to entry 4096, outside the directory".
std::string LostLinkText(const platform::LostLink& link);

// The stored bytes of the stream that `names` lead to from `root`,
// sub-storages first.
HRESULT ReadStoredStreamAt(platform::Storage& root, const std::vector<std::u16string>& names,
                           std::vector<std::uint8_t>& stored);
