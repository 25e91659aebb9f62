#include "tools/ambrel/storage_walker.h"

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

std::string Joined(const std::string& holderPath, const std::u16string& name) {
  std::string path = holderPath;
  if (!path.empty()) path.push_back('/');
  path += Utf8FromText16(name.c_str());
  return path;
}

std::optional<WalkFailure> Walk(platform::Storage& storage, const std::u16string& name,
                                const std::string& path, int depth, const ElementVisitor& visit) {
  std::vector<platform::StorageElement> elements;
  if (const HRESULT hr = SortedElements(storage, elements); FAILED(hr))
    return WalkFailure{WalkFailure::Step::kList, hr, name, path};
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
    if (auto failure = Walk(*child, elements[i].name, childPath, depth + 1, visit)) return failure;
  }
  return std::nullopt;
}

}  // namespace

std::string WalkedElement::InnerPath() const { return Joined(holderPath, Element().name); }

std::optional<WalkFailure> WalkStorageTree(platform::Storage& root, const ElementVisitor& visit) {
  return Walk(root, {}, {}, 0, visit);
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
