#include "compound_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "compound_file_format.h"

namespace platform {
namespace {

using namespace compound_format;

// The tables kept in memory are dropped and read again once they pass this;
// a damaged file can make a lookup touch every sector of itself. It holds the
// allocation table of a file of 2 GiB in 512-byte sectors, and a server keeps
// the readers of many files open at once.
constexpr std::size_t kMaxCachedBytes = std::size_t{16} << 20;

// What one node of an index costs beside what it holds: the node, its links
// and what the allocator adds.
constexpr std::uint64_t kNodeBytes = 64;

thread_local std::shared_ptr<TableAccount> tCurrentAccount;

// What inserting a new key into `index` adds: its node, and the larger
// bucket array of a rehash when the insert makes one.
template <typename Index>
std::uint64_t InsertGrowth(const Index& index) {
  const bool rehashes = static_cast<float>(index.size() + 1) >
                        static_cast<float>(index.bucket_count()) * index.max_load_factor();
  return kNodeBytes + (rehashes ? (2 * index.bucket_count() + 16) * sizeof(void*) : 0);
}

template <typename List>
std::uint64_t CapacityBytes(const List& list) {
  return list.capacity() * sizeof(typename List::value_type);
}

// What appending to `list` adds when it has no room left: the larger copy.
template <typename List>
std::uint64_t AppendGrowth(const List& list) {
  return list.size() < list.capacity() ? 0 : (2 * list.capacity() + 1) * sizeof(list.front());
}

std::uint16_t Word16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t Word32(const std::uint8_t* bytes) {
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Compound files compare names unit by unit after simple upper-casing;
// surrogates stay as they are.
char16_t UpperUnit(char16_t unit) {
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  return UpperCaseUnit(unit);
}

}  // namespace

TableAccountScope::TableAccountScope(std::shared_ptr<TableAccount> account)
    : previous_(std::exchange(tCurrentAccount, std::move(account))) {}

TableAccountScope::~TableAccountScope() { tCurrentAccount = std::move(previous_); }

std::shared_ptr<TableAccount> TableAccountScope::Current() { return tCurrentAccount; }

std::u16string ComparedForm(std::u16string_view name) {
  std::u16string form(name);
  for (char16_t& unit : form) unit = UpperUnit(unit);
  return form;
}

int CompareElementNames(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char16_t x = UpperUnit(a[i]);
    const char16_t y = UpperUnit(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

namespace {

EntryKind KindOf(std::uint8_t type) {
  switch (type) {
    case 1:
      return EntryKind::kStorage;
    case 2:
      return EntryKind::kStream;
    case 5:
      return EntryKind::kRoot;
    default:
      return EntryKind::kUnused;
  }
}

DirectoryEntry DecodeEntry(const std::uint8_t* bytes, bool wideSizes) {
  DirectoryEntry entry;
  // The name runs to its terminating null, within the 32 units the field has
  // room for, as the system's reader takes it; the stored length is not
  // relied on.
  std::size_t length = 0;
  while (length < entry.nameUnits.size() && Word16(bytes + 2 * length) != 0) {
    entry.nameUnits[length] = static_cast<char16_t>(Word16(bytes + 2 * length));
    ++length;
  }
  entry.nameLength = static_cast<std::uint8_t>(length);
  entry.kind = KindOf(bytes[0x42]);
  entry.left = Word32(bytes + 0x44);
  entry.right = Word32(bytes + 0x48);
  entry.child = Word32(bytes + 0x4C);
  entry.startSector = Word32(bytes + 0x74);
  entry.size = Word32(bytes + 0x78);
  // Files of 512-byte sectors hold sizes below 4 GiB; some writers leave
  // the high half of the field uninitialised there.
  if (wideSizes) entry.size |= std::uint64_t{Word32(bytes + 0x7C)} << 32;
  return entry;
}

bool IsChildEntry(const DirectoryEntry& entry) {
  return entry.kind == EntryKind::kStorage || entry.kind == EntryKind::kStream;
}

}  // namespace

HRESULT CompoundFile::Open(std::unique_ptr<PositionalFile> file,
                           std::shared_ptr<CompoundFile>& opened) {
  opened.reset();
  std::uint64_t fileSize = 0;
  if (FAILED(file->Size(fileSize))) return STG_E_READFAULT;
  std::uint8_t header[kHeaderSize];
  std::size_t got = 0;
  if (FAILED(file->ReadAt(0, header, sizeof header, got)) || got != sizeof header)
    return STG_E_FILEALREADYEXISTS;

  Geometry geometry;
  geometry.sectorShift = Word16(header + 0x1E);
  const bool sound = std::memcmp(header, kSignature, sizeof kSignature) == 0 &&
                     Word16(header + 0x1C) == 0xFFFE &&
                     (geometry.sectorShift == 9 || geometry.sectorShift == 12) &&
                     Word16(header + 0x20) == kMiniSectorShift;
  if (!sound) return STG_E_FILEALREADYEXISTS;
  geometry.version4 = geometry.sectorShift == 12;
  geometry.fileSize = fileSize;
  const std::uint64_t sectorSize = std::uint64_t{1} << geometry.sectorShift;
  // The header takes the place of sector -1, a whole sector in either size.
  const std::uint64_t data = geometry.fileSize > sectorSize ? geometry.fileSize - sectorSize : 0;
  geometry.sectorCount = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((data + sectorSize - 1) >> geometry.sectorShift, kFirstMarker));
  geometry.fatSectorCount = Word32(header + 0x2C);
  geometry.firstDirectorySector = Word32(header + 0x30);
  geometry.firstMiniFatSector = Word32(header + 0x3C);
  geometry.firstDifatSector = Word32(header + 0x44);
  for (std::size_t i = 0; i < kHeaderDifatCount; ++i)
    geometry.headerDifat[i] = Word32(header + 0x4C + 4 * i);

  auto made = std::make_shared<CompoundFile>(MadeByOpen{}, std::move(file), geometry);
  DirectoryEntry root;
  const HRESULT read = made->ReadEntry(kRootEntry, root);
  if (read == STG_E_INSUFFICIENTMEMORY) return read;
  if (FAILED(read) || root.kind != EntryKind::kRoot) return STG_E_FILEALREADYEXISTS;
  // The root has no siblings in a sound directory; some writers store 0
  // for "none" there.
  const auto isSibling = [](EntryId link) { return link != 0 && link != kNoEntry; };
  if (isSibling(root.left) || isSibling(root.right)) return STG_E_FILEALREADYEXISTS;
  made->root_ = root;
  made->miniStream_.next = root.startSector;
  opened = std::move(made);
  return S_OK;
}

CompoundFile::CompoundFile(MadeByOpen, std::unique_ptr<PositionalFile> file,
                           const Geometry& geometry)
    : file_(std::move(file)), geometry_(geometry), account_(TableAccountScope::Current()) {
  directory_.next = geometry.firstDirectorySector;
  miniFat_.next = geometry.firstMiniFatSector;
  difat_.next = geometry.firstDifatSector;
}

CompoundFile::~CompoundFile() {
  if (account_ && charged_ != 0) account_->Release(charged_);
}

std::uint64_t CompoundFile::HeldBytes() {
  const std::lock_guard hold(lock_);
  return LockedHeldBytes();
}

HRESULT CompoundFile::ReadEntry(EntryId id, DirectoryEntry& entry) {
  const std::lock_guard hold(lock_);
  refused_ = false;
  return LockedOutcome(LockedEntry(id, entry));
}

HRESULT CompoundFile::FindChild(const DirectoryEntry& storage, std::u16string_view name,
                                EntryId& id, DirectoryEntry& found) {
  const std::lock_guard hold(lock_);
  refused_ = false;
  // A sound tree is walked top to bottom without meeting an entry twice, so
  // a walk longer than the directory can hold has met a loop.
  std::uint64_t steps = 0;
  for (EntryId at = storage.child; at != kNoEntry; ++steps) {
    if (steps >= EntryCapacity()) return STG_E_DOCFILECORRUPT;
    // A link to no entry of the directory ends the walk, as none would.
    DirectoryEntry entry;
    if (FAILED(LockedEntry(at, entry)) || !IsChildEntry(entry)) break;
    const int order = CompareElementNames(name, entry.Name());
    if (order == 0) {
      id = at;
      found = entry;
      return S_OK;
    }
    at = order < 0 ? entry.left : entry.right;
  }
  return LockedOutcome(STG_E_FILENOTFOUND);
}

HRESULT CompoundFile::ListChildren(const DirectoryEntry& storage, std::vector<ChildEntry>& children,
                                   std::vector<LostLink>* lost) {
  children.clear();
  if (lost != nullptr) lost->clear();
  const std::lock_guard hold(lock_);
  refused_ = false;
  // In order, with a stack of our own: a tree may be as deep as it is wide.
  std::vector<bool> visited;
  std::vector<ChildEntry> pending;
  const auto passBy = [&](LostLink::Target target, EntryId at) {
    if (lost != nullptr) lost->push_back(LostLink{target, at});
  };
  // A link to no element ends the branch; an entry met a second time makes
  // a loop.
  const auto descend = [&](EntryId at) {
    while (at != kNoEntry && at != kRootEntry) {
      DirectoryEntry entry;
      if (FAILED(LockedEntry(at, entry))) {
        passBy(LostLink::Target::kOutsideDirectory, at);
        return true;
      }
      if (!IsChildEntry(entry)) {
        passBy(LostLink::Target::kUnusedEntry, at);
        return true;
      }
      if (visited.size() <= at) visited.resize(std::size_t{at} + 1);
      if (visited[at]) return false;
      visited[at] = true;
      pending.push_back(ChildEntry{at, entry});
      at = entry.left;
    }
    return true;
  };
  bool sound = descend(storage.child);
  while (sound && !pending.empty()) {
    children.push_back(pending.back());
    pending.pop_back();
    sound = descend(children.back().entry.right);
  }
  if (!sound || refused_) {
    children.clear();
    if (lost != nullptr) lost->clear();
    return LockedOutcome(STG_E_DOCFILECORRUPT);
  }
  return S_OK;
}

HRESULT CompoundFile::CheckStream(const DirectoryEntry& stream) const {
  if (stream.size < kMiniStreamCutoff) return S_OK;
  const std::uint64_t capacity = std::uint64_t{geometry_.sectorCount} << geometry_.sectorShift;
  return stream.size <= capacity ? S_OK : STG_E_DOCFILECORRUPT;
}

HRESULT CompoundFile::ReadStream(const DirectoryEntry& stream, StreamCursor& cursor, void* buffer,
                                 std::size_t count, std::size_t& delivered) {
  delivered = 0;
  if (cursor.position >= stream.size || count == 0) return S_OK;
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, stream.size - cursor.position));
  StreamCursor moved = cursor;
  if (const HRESULT hr = ReadUnits(stream, moved, static_cast<std::uint8_t*>(buffer), wanted);
      FAILED(hr))
    return hr;
  cursor = moved;
  delivered = wanted;
  return S_OK;
}

// Finds the pieces of the file that hold the next `count` bytes under the
// lock, then reads them without it, each run of adjoining pieces at once.
HRESULT CompoundFile::ReadUnits(const DirectoryEntry& stream, StreamCursor& cursor,
                                std::uint8_t* out, std::size_t count) {
  struct Run {
    std::uint64_t offset;
    std::size_t length;
  };
  std::vector<Run> runs;
  {
    const std::lock_guard hold(lock_);
    refused_ = false;
    const bool mini = stream.size < kMiniStreamCutoff;
    const unsigned unitShift = mini ? kMiniSectorShift : geometry_.sectorShift;
    const std::uint64_t unitMask = (std::uint64_t{1} << unitShift) - 1;
    const NextFunction next =
        mini ? &CompoundFile::LockedNextMiniSector : &CompoundFile::LockedNextSector;
    SectorClaims& claims = mini ? smallClaims_ : claims_;
    const std::uint32_t owner = SectorClaims::StreamOwner(stream.id);
    if (!walkedUnits_.contains(owner) && !LockedMakeRoom(InsertGrowth(walkedUnits_)))
      return STG_E_INSUFFICIENTMEMORY;
    std::uint64_t& walked = walkedUnits_[owner];
    std::uint64_t position = cursor.position;
    std::size_t left = count;
    while (left != 0) {
      const std::uint64_t index = position >> unitShift;
      while (cursor.unitIndex < index) {
        std::uint32_t following = 0;
        if (FAILED((this->*next)(cursor.unit, following))) return LockedOutcome(STG_E_READFAULT);
        cursor.unit = following;
        ++cursor.unitIndex;
      }
      const std::uint64_t within = position & unitMask;
      std::uint64_t offset = 0;
      if (mini) {
        const std::uint64_t miniOffset = (std::uint64_t{cursor.unit} << unitShift) + within;
        std::uint32_t sector = 0;
        if (cursor.unit >= kFirstMarker || miniOffset >= root_.size ||
            !LockedClaimUnit(claims, owner, walked, cursor.unitIndex, cursor.unit) ||
            FAILED(LockedChainSector(miniStream_, &CompoundFile::LockedNextSector,
                                     miniOffset >> geometry_.sectorShift, sector)))
          return LockedOutcome(STG_E_READFAULT);
        offset = SectorOffset(sector) + (miniOffset & (SectorSize() - 1));
      } else {
        if (cursor.unit >= geometry_.sectorCount ||
            !LockedClaimUnit(claims, owner, walked, cursor.unitIndex, cursor.unit))
          return LockedOutcome(STG_E_READFAULT);
        offset = SectorOffset(cursor.unit) + within;
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, unitMask + 1 - within));
      if (!runs.empty() && runs.back().offset + runs.back().length == offset) {
        runs.back().length += take;
      } else {
        runs.push_back(Run{offset, take});
      }
      position += take;
      left -= take;
    }
    cursor.position = position;
  }
  for (const Run& run : runs) {
    if (const HRESULT hr = ReadAt(run.offset, out, run.length); FAILED(hr)) return hr;
    out += run.length;
  }
  return S_OK;
}

bool CompoundFile::LockedClaimUnit(SectorClaims& claims, std::uint32_t owner, std::uint64_t& walked,
                                   std::uint64_t index, std::uint32_t unit) {
  // Every cursor walks a chain from its start, one unit after another: a
  // unit below what was walked before is met again where it was.
  if (index < walked) return claims.IsHeldBy(unit, owner);
  if (!LockedMakeRoom(SectorClaims::kGrowthBytes) || !claims.ClaimNew(unit, owner)) return false;
  walked = index + 1;
  return true;
}

HRESULT CompoundFile::ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const {
  while (count != 0) {
    std::size_t got = 0;
    if (FAILED(file_->ReadAt(offset, out, count, got)) || got == 0) return STG_E_READFAULT;
    out += got;
    offset += got;
    count -= got;
  }
  return S_OK;
}

HRESULT CompoundFile::LockedEntry(EntryId id, DirectoryEntry& entry) {
  const std::size_t perSector = SectorSize() / kEntrySize;
  std::uint32_t sector = 0;
  const std::uint8_t* bytes = nullptr;
  if (id >= EntryCapacity() ||
      FAILED(
          LockedChainSector(directory_, &CompoundFile::LockedNextSector, id / perSector, sector)) ||
      FAILED(LockedSector(sector, bytes)))
    return STG_E_DOCFILECORRUPT;
  entry = DecodeEntry(bytes + (id % perSector) * kEntrySize, geometry_.version4);
  entry.id = id;
  return S_OK;
}

// Chains mostly run through one table sector after another, so the table
// sector last used is kept at hand rather than looked up at every step.
HRESULT CompoundFile::LockedTableEntry(TableAtHand& atHand, NextFunction locate,
                                       std::uint32_t sector, std::uint32_t& entry) {
  const unsigned perSectorShift = geometry_.sectorShift - 2;
  const std::uint32_t index = sector >> perSectorShift;
  if (atHand.bytes == nullptr || atHand.index != index) {
    std::uint32_t table = 0;
    const std::uint8_t* bytes = nullptr;
    if (FAILED((this->*locate)(index, table)) || FAILED(LockedSector(table, bytes)))
      return STG_E_DOCFILECORRUPT;
    atHand = {index, bytes};
  }
  entry = Word32(atHand.bytes + 4 * (sector & ((1u << perSectorShift) - 1)));
  return S_OK;
}

HRESULT CompoundFile::LockedNextSector(std::uint32_t sector, std::uint32_t& next) {
  return LockedTableEntry(fatAtHand_, &CompoundFile::LockedFatSectorLocation, sector, next);
}

HRESULT CompoundFile::LockedNextMiniSector(std::uint32_t sector, std::uint32_t& next) {
  return LockedTableEntry(miniFatAtHand_, &CompoundFile::LockedMiniFatSectorLocation, sector, next);
}

// The small-stream table is a chain of sectors like any stream's.
HRESULT CompoundFile::LockedMiniFatSectorLocation(std::uint32_t index, std::uint32_t& location) {
  return LockedChainSector(miniFat_, &CompoundFile::LockedNextSector, index, location);
}

// The place of the allocation table's sector `index`: the header lists the
// first ones, a chain of further table-of-tables sectors the rest.
HRESULT CompoundFile::LockedFatSectorLocation(std::uint32_t index, std::uint32_t& location) {
  if (index >= geometry_.fatSectorCount) return STG_E_DOCFILECORRUPT;
  if (index < kHeaderDifatCount) {
    location = geometry_.headerDifat[index];
  } else {
    const std::size_t perSector = SectorSize() / 4 - 1;
    const std::size_t beyond = index - kHeaderDifatCount;
    std::uint32_t sector = 0;
    if (FAILED(LockedChainSector(difat_, &CompoundFile::LockedNextDifatSector, beyond / perSector,
                                 sector)) ||
        FAILED(LockedWord(sector, beyond % perSector, location)))
      return STG_E_DOCFILECORRUPT;
  }
  if (location >= geometry_.sectorCount) return STG_E_DOCFILECORRUPT;
  // A table sector that is also another's, or that the table lists twice.
  if (tableSectorsLocated_.size() <= index) {
    const std::uint64_t bits =
        std::max<std::uint64_t>(index + 1, 2 * tableSectorsLocated_.capacity());
    if (!LockedMakeRoom(bits / 8 + 8)) return STG_E_INSUFFICIENTMEMORY;
    tableSectorsLocated_.resize(std::size_t{index} + 1);
  }
  if (!tableSectorsLocated_[index]) {
    if (!LockedMakeRoom(SectorClaims::kGrowthBytes)) return STG_E_INSUFFICIENTMEMORY;
    if (!claims_.ClaimNew(location, SectorClaims::kAllocationTable)) return STG_E_DOCFILECORRUPT;
    tableSectorsLocated_[index] = true;
  }
  return S_OK;
}

HRESULT CompoundFile::LockedNextDifatSector(std::uint32_t sector, std::uint32_t& next) {
  return LockedWord(sector, SectorSize() / 4 - 1, next);
}

HRESULT CompoundFile::LockedChainSector(Chain& chain, NextFunction next, std::uint64_t index,
                                        std::uint32_t& sector) {
  while (chain.sectors.size() <= index) {
    // A chain longer than the file has sectors runs in a loop.
    if (chain.ended || chain.next >= geometry_.sectorCount ||
        chain.sectors.size() >= geometry_.sectorCount) {
      chain.ended = true;
      return STG_E_DOCFILECORRUPT;
    }
    const std::uint32_t at = chain.next;
    if (!LockedMakeRoom(SectorClaims::kGrowthBytes + AppendGrowth(chain.sectors)))
      return STG_E_INSUFFICIENTMEMORY;
    // A sector that another chain holds, or this one already: a loop or
    // chains that meet.
    if (!claims_.ClaimNew(at, chain.owner)) {
      chain.ended = true;
      return STG_E_DOCFILECORRUPT;
    }
    chain.sectors.push_back(at);
    std::uint32_t following = 0;
    if (FAILED((this->*next)(at, following))) {
      // A step whose memory was refused is taken back whole, to be made
      // again; any other failure ends the chain.
      if (refused_) {
        chain.sectors.pop_back();
        claims_.Unclaim(at);
        return STG_E_INSUFFICIENTMEMORY;
      }
      following = kEndOfChain;
    }
    chain.next = following;
  }
  sector = chain.sectors[static_cast<std::size_t>(index)];
  return S_OK;
}

HRESULT CompoundFile::LockedWord(std::uint32_t sector, std::size_t index, std::uint32_t& word) {
  const std::uint8_t* bytes = nullptr;
  if (FAILED(LockedSector(sector, bytes))) return STG_E_DOCFILECORRUPT;
  word = Word32(bytes + 4 * index);
  return S_OK;
}

// A table sector, read once and kept. A short last sector of the file reads
// as if padded with zeros.
HRESULT CompoundFile::LockedSector(std::uint32_t sector, const std::uint8_t*& bytes) {
  if (sector >= geometry_.sectorCount) return STG_E_DOCFILECORRUPT;
  if (const auto found = sectors_.find(sector); found != sectors_.end()) {
    bytes = found->second.get();
    return S_OK;
  }
  const std::size_t size = SectorSize();
  if (cachedBytes_ + size > kMaxCachedBytes) LockedDropSectors();
  if (!LockedMakeRoom(size + InsertGrowth(sectors_))) return STG_E_INSUFFICIENTMEMORY;
  auto read = std::make_unique<std::uint8_t[]>(size);
  const std::uint64_t offset = SectorOffset(sector);
  const std::size_t available =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, geometry_.fileSize - offset));
  if (FAILED(ReadAt(offset, read.get(), available))) return STG_E_DOCFILECORRUPT;
  bytes = read.get();
  sectors_.emplace(sector, std::move(read));
  cachedBytes_ += size;
  return S_OK;
}

std::uint64_t CompoundFile::LockedHeldBytes() const {
  return sectors_.size() * (SectorSize() + kNodeBytes) + sectors_.bucket_count() * sizeof(void*) +
         claims_.HeldBytes() + smallClaims_.HeldBytes() + walkedUnits_.size() * kNodeBytes +
         walkedUnits_.bucket_count() * sizeof(void*) + CapacityBytes(directory_.sectors) +
         CapacityBytes(miniFat_.sectors) + CapacityBytes(difat_.sectors) +
         CapacityBytes(miniStream_.sectors) + tableSectorsLocated_.capacity() / 8;
}

// Charged ahead in steps, so that most growth finds its room charged
// already and the account is asked seldom.
bool CompoundFile::LockedMakeRoom(std::uint64_t growth) {
  if (!account_) return true;
  const auto charge = [&] {
    const std::uint64_t wanted = LockedHeldBytes() + growth;
    if (wanted <= charged_) return true;
    const std::uint64_t target = (wanted / kTableChargeStep + 1) * kTableChargeStep;
    if (!account_->TryCharge(target - charged_)) return false;
    charged_ = target;
    return true;
  };
  if (charge()) return true;
  // The sectors kept can be read again: they go before anything is refused.
  if (!sectors_.empty()) {
    LockedDropSectors();
    if (charge()) return true;
  }
  refused_ = true;
  return false;
}

void CompoundFile::LockedDropSectors() {
  decltype(sectors_)().swap(sectors_);
  cachedBytes_ = 0;
  fatAtHand_ = {};
  miniFatAtHand_ = {};
  if (!account_) return;
  // What the dropped sectors were charged goes back, a step kept ahead.
  const std::uint64_t kept = (LockedHeldBytes() / kTableChargeStep + 1) * kTableChargeStep;
  if (charged_ > kept) {
    account_->Release(charged_ - kept);
    charged_ = kept;
  }
}

HRESULT CompoundFile::LockedOutcome(HRESULT result) {
  return FAILED(result) && refused_ ? STG_E_INSUFFICIENTMEMORY : result;
}

}  // namespace platform
