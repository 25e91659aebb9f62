/*
 * Reads a compound file's directory through a caller-supplied read function and lists the elements
 * of one storage. Load checks the header, gathers the sectors of the allocation table and then
 * follows the directory's chain, which needs that table, so the two steps cannot be swapped. List
 * goes down from entry 0 along the path, and at each storage Children walks the sibling tree,
 * fetching entries from the file one at a time.
 */
#include "compound_directory.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

namespace platform {
namespace {

// Stands for a missing link in an entry; EntryCount is capped at it, so no valid index can equal
// it.
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
// The largest number taken as a sector; anything above it, kEndOfChain included, must not reach
// SectorOffset.
constexpr std::uint32_t kLastSector = 0xFFFFFFF9u;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kEntrySize = 128;
constexpr std::size_t kNameUnits = 32;
constexpr std::size_t kFatSlotsInHeader = 109;
constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

enum EntryType : std::uint8_t { kStorageEntry = 1, kStreamEntry = 2 };

std::uint16_t U16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t U32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

}  // namespace

struct CompoundDirectory::Entry {
  std::uint32_t index = kNoEntry;
  std::u16string name;
  std::uint8_t type = 0;
  std::uint32_t left = kNoEntry;
  std::uint32_t right = kNoEntry;
  std::uint32_t child = kNoEntry;
};

HRESULT CompoundDirectory::Load(ReadFileAt read, std::unique_ptr<CompoundDirectory>& directory) {
  directory.reset();
  std::array<std::uint8_t, kHeaderSize> header;
  if (!read(0, header.data(), header.size())) return STG_E_READFAULT;
  if (!std::equal(std::begin(kSignature), std::end(kSignature), header.begin()))
    return STG_E_DOCFILECORRUPT;
  const unsigned shift = U16(&header[0x1E]);
  if (shift != 9 && shift != 12) return STG_E_DOCFILECORRUPT;
  std::unique_ptr<CompoundDirectory> loaded(new CompoundDirectory(std::move(read), shift));
  if (const HRESULT hr = loaded->ReadFatSectors(header.data()); FAILED(hr)) return hr;
  if (const HRESULT hr = loaded->ReadDirectoryChain(U32(&header[0x30])); FAILED(hr)) return hr;
  // Set only now, so every failure above leaves `directory` null.
  directory = std::move(loaded);
  return S_OK;
}

// The header takes the room of one sector, so sector 0 starts at byte 512 with a shift of 9 and at
// 4096 with 12. Widening to 64 bits first keeps large sector numbers from wrapping.
std::uint64_t CompoundDirectory::SectorOffset(std::uint32_t sector) const {
  return (std::uint64_t{sector} + 1) << shift_;
}

// The sectors of the allocation table: the first ones listed in the header,
// the rest in the chain of extension sectors, each ending with the next one.
HRESULT CompoundDirectory::ReadFatSectors(const std::uint8_t* header) {
  const std::size_t perSector = (std::size_t{1} << shift_) / 4;
  // No file has more sectors than 32-bit numbers name.
  const std::uint64_t count =
      std::min<std::uint64_t>(U32(&header[0x2C]), (std::uint64_t{1} << 32) / perSector);
  for (std::size_t slot = 0; slot < kFatSlotsInHeader && fatSectors_.size() < count; ++slot) {
    fatSectors_.push_back(U32(&header[0x4C + 4 * slot]));
  }
  std::vector<std::uint8_t> sector(std::size_t{1} << shift_);
  std::unordered_set<std::uint32_t> seen;
  // The last slot of an extension sector links to the next, the others name table sectors. With
  // 512-byte sectors and a count of 300, the header gives 109, the first extension 127 and the
  // second the remaining 64. The count ends the loop, and `seen` refuses a chain that turns back
  // on itself.
  for (std::uint32_t at = U32(&header[0x44]); fatSectors_.size() < count;) {
    if (at > kLastSector || !seen.insert(at).second) return STG_E_DOCFILECORRUPT;
    if (!read_(SectorOffset(at), sector.data(), sector.size())) return STG_E_READFAULT;
    for (std::size_t slot = 0; slot + 1 < perSector && fatSectors_.size() < count; ++slot) {
      fatSectors_.push_back(U32(&sector[4 * slot]));
    }
    at = U32(&sector[4 * (perSector - 1)]);
  }
  return S_OK;
}

// Reads just the four bytes of the table that belong to `sector`. With 128 slots to a table
// sector, sector 300 is slot 44 of fatSectors_[2], at byte 176 there.
HRESULT CompoundDirectory::NextSector(std::uint32_t sector, std::uint32_t& next) const {
  const std::size_t perSector = (std::size_t{1} << shift_) / 4;
  const std::size_t table = sector / perSector;
  if (table >= fatSectors_.size() || fatSectors_[table] > kLastSector) return STG_E_DOCFILECORRUPT;
  std::uint8_t bytes[4];
  if (!read_(SectorOffset(fatSectors_[table]) + 4 * (sector % perSector), bytes, sizeof bytes))
    return STG_E_READFAULT;
  next = U32(bytes);
  return S_OK;
}

HRESULT CompoundDirectory::ReadDirectoryChain(std::uint32_t first) {
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t at = first; at != kEndOfChain;) {
    if (at > kLastSector || !seen.insert(at).second) return STG_E_DOCFILECORRUPT;
    directorySectors_.push_back(at);
    // The first parameter is taken by value, so `at` can be both input and result.
    if (const HRESULT hr = NextSector(at, at); FAILED(hr)) return hr;
  }
  return directorySectors_.empty() ? STG_E_DOCFILECORRUPT : S_OK;
}

std::uint32_t CompoundDirectory::EntryCount() const {
  const std::uint64_t perSector = (std::uint64_t{1} << shift_) / kEntrySize;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(directorySectors_.size() * perSector, kNoEntry));
}

// With 4 entries to a 512-byte sector, entry 6 is in directorySectors_[1] at byte 256.
HRESULT CompoundDirectory::ReadEntry(std::uint32_t index, Entry& entry) const {
  const std::uint32_t perSector = (std::uint32_t{1} << shift_) / kEntrySize;
  if (index / perSector >= directorySectors_.size()) return STG_E_DOCFILECORRUPT;
  std::array<std::uint8_t, kEntrySize> bytes;
  const std::uint64_t at =
      SectorOffset(directorySectors_[index / perSector]) + kEntrySize * (index % perSector);
  if (!read_(at, bytes.data(), bytes.size())) return STG_E_READFAULT;
  entry.index = index;
  // The name runs to its terminator, or fills the whole field when it has none.
  entry.name.clear();
  for (std::size_t unit = 0; unit < kNameUnits; ++unit) {
    const char16_t c = U16(&bytes[2 * unit]);
    if (c == u'\0') break;
    entry.name.push_back(c);
  }
  entry.type = bytes[0x42];
  entry.left = U32(&bytes[0x44]);
  entry.right = U32(&bytes[0x48]);
  entry.child = U32(&bytes[0x4C]);
  return S_OK;
}

// The sibling tree under `parent`, in order, walked with a stack of our own;
// an entry met twice or out of range means the tree is damaged.
HRESULT CompoundDirectory::Children(std::uint32_t parent, std::vector<Entry>& children) const {
  children.clear();
  Entry top;
  if (const HRESULT hr = ReadEntry(parent, top); FAILED(hr)) return hr;
  const std::uint32_t count = EntryCount();
  std::vector<bool> seen(count, false);
  seen[parent] = true;  // a storage among its own elements would hold itself
  std::vector<Entry> pending;
  std::uint32_t at = top.child;
  // Stacks entries down the left links, then takes the top one and turns to its right link. A
  // child B with left A and right C stacks B and A, and yields A, B, C. `pending` cannot be empty
  // after the inner loop: either that loop pushed an entry or the outer condition found one.
  while (at != kNoEntry || !pending.empty()) {
    while (at != kNoEntry) {
      if (at >= count || seen[at]) return STG_E_DOCFILECORRUPT;
      seen[at] = true;
      Entry entry;
      if (const HRESULT hr = ReadEntry(at, entry); FAILED(hr)) return hr;
      at = entry.left;
      pending.push_back(std::move(entry));
    }
    children.push_back(std::move(pending.back()));
    pending.pop_back();
    at = children.back().right;
  }
  return S_OK;
}

HRESULT CompoundDirectory::List(const std::vector<std::u16string>& path,
                                std::vector<StorageElement>& elements) const {
  elements.clear();
  std::vector<Entry> children;
  if (const HRESULT hr = Children(0, children); FAILED(hr)) return hr;
  // A storage met again on the way down holds one above it: the path would
  // lead round for ever.
  std::unordered_set<std::uint32_t> above{0};
  for (const std::u16string& name : path) {
    const auto found = std::find_if(children.begin(), children.end(), [&](const Entry& entry) {
      return entry.type == kStorageEntry && entry.name == name;
    });
    if (found == children.end()) return STG_E_PATHNOTFOUND;
    // Copied out because Children clears the vector that `found` points into.
    const std::uint32_t storage = found->index;
    if (!above.insert(storage).second) return STG_E_DOCFILECORRUPT;
    if (const HRESULT hr = Children(storage, children); FAILED(hr)) return hr;
  }
  // `elements` is filled only after the last step that can fail, and entries of other types are
  // left out.
  for (Entry& child : children) {
    if (child.type == kStorageEntry || child.type == kStreamEntry) {
      elements.push_back(StorageElement{std::move(child.name), child.type == kStorageEntry});
    }
  }
  return S_OK;
}

}  // namespace platform
