#include "tools/ambrel/storage_walker.h"

#include <string>
#include <vector>

#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/text.h"

namespace {

constexpr DWORD kReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Opens the sub-storage `name` of `holder`, which is `depth` levels below
// the top, refusing what lies deeper than any reader goes.
HRESULT OpenChild(platform::Storage& holder, const std::u16string& name, unsigned depth,
                  std::unique_ptr<platform::Storage>& child) {
  if (depth >= platform::kMaxStorageDepth) return STG_E_DOCFILECORRUPT;
  return holder.OpenStorage(name.c_str(), kReadMode, child);
}

// Tells `lost` of the links of `storage` (just listed) that lead to no element.
void ReportLostLinks(platform::Storage& storage, const std::string& path, int depth,
                     const LostLinkVisitor& lost) {
  std::vector<platform::LostLink> links;
  if (!lost || FAILED(storage.FindLostLinks(links)) || links.empty()) return;
  lost(WalkedLostLinks{links, path, depth});
}

std::optional<WalkFailure> Walk(platform::Storage& storage, const std::u16string& name,
                                const std::string& path, int depth, const ElementVisitor& visit,
                                const LostLinkVisitor& lost) {
  std::vector<platform::StorageElement> elements;
  if (const HRESULT hr = SortedElements(storage, elements); FAILED(hr))
    return WalkFailure{WalkFailure::Step::kList, hr, name, path, depth == 0};
  ReportLostLinks(storage, path, depth, lost);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const WalkedElement walked{storage, elements, i, path, depth};
    if (!visit(walked) || !elements[i].isStorage) continue;
    const std::string childPath = walked.InnerPath();
    std::unique_ptr<platform::Storage> child;
    if (const HRESULT hr =
            OpenChild(storage, elements[i].name, static_cast<unsigned>(depth), child);
        FAILED(hr)) {
      return WalkFailure{WalkFailure::Step::kOpen, hr, elements[i].name, childPath};
    }
    if (auto failure = Walk(*child, elements[i].name, childPath, depth + 1, visit, lost))
      return failure;
  }
  return std::nullopt;
}

}  // namespace

std::string WalkedElement::InnerPath() const {
  // Every name is written, an empty one too: only the top has no path.
  const std::string name = Utf8FromText16(Element().name.c_str());
  return depth == 0 ? name : holderPath + "/" + name;
}

std::vector<std::u16string> InnerPathNames(std::string_view innerPath) {
  std::vector<std::u16string> names;
  const std::u16string text = Text16FromUtf8(innerPath);
  std::u16string_view rest = text;
  for (;;) {
    const std::size_t slash = rest.find(u'/');
    names.emplace_back(rest.substr(0, slash));
    if (slash == std::u16string_view::npos) return names;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<WalkFailure> WalkStorageTree(platform::Storage& root, const ElementVisitor& visit,
                                           const LostLinkVisitor& lost) {
  return Walk(root, {}, {}, 0, visit, lost);
}

std::string LostLinkText(const platform::LostLink& link) {
  const std::string entry = std::to_string(link.entry);
  switch (link.target) {
    case platform::LostLink::Target::kUnusedEntry:
      return "a link to unused entry " + entry;
    case platform::LostLink::Target::kOutsideDirectory:
      break;
  }
  return "a link to entry " + entry + ", outside the directory";
}

HRESULT ReadStoredStreamAt(platform::Storage& root, const std::vector<std::u16string>& names,
                           std::vector<std::uint8_t>& stored) {
  if (names.empty()) return STG_E_FILENOTFOUND;
  std::vector<std::unique_ptr<platform::Storage>> walk;
  platform::Storage* storage = &root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    std::unique_ptr<platform::Storage> child;
    if (const HRESULT hr = OpenChild(*storage, names[i], static_cast<unsigned>(i), child);
        FAILED(hr)) {
      return hr;
    }
    storage = child.get();
    walk.push_back(std::move(child));
  }
  return ReadStoredStream(*storage, names.back(), stored);
}
