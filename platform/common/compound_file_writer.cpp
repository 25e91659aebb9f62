/*
 * Builds a compound file through a SectorSink: streams that reach 4096 bytes are written out as
 * their bytes arrive, while shorter streams, the directory and both allocation tables stay in
 * memory until Finish. A stream goes through BeginStream, AppendToStream and EndStream, which
 * AddStream wraps in one call, and several streams may be open at once. They share fat_, which has
 * one word for each sector handed out, so its size is the number of the next new sector. Finish
 * wants all streams ended; it links each storage's children into a tree, then writes the small
 * streams, the tables and the header. A failed write or a full file closes the writer, and later
 * adds, appends, ends and Finish return that same failure.
 */
#include "compound_file_writer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <utility>

#include "compound_file.h"
#include "compound_file_format.h"
#include "platform/storage.h"

namespace platform {
namespace {

using namespace compound_format;

constexpr std::size_t kSmallUnit = std::size_t{1} << kMiniSectorShift;
// These kinds have the values of EntryKind in compound_file.h, which the reader decodes.
constexpr std::uint8_t kStorageKind = 1;
constexpr std::uint8_t kStreamKind = 2;
constexpr std::uint8_t kRootKind = 5;
constexpr std::uint8_t kRed = 0;
constexpr std::uint8_t kBlack = 1;

// The Put functions store the low byte first whatever the byte order of the machine, and need no
// alignment of the target.
void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Put64(std::uint8_t* at, std::uint64_t value) {
  Put32(at, static_cast<std::uint32_t>(value));
  Put32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::vector<std::uint8_t> BytesOfWords(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) Put32(bytes.data() + 4 * i, words[i]);
  return bytes;
}

// Rounds up to whole units of 2^shift bytes: with shift 9, 512 bytes take 1 unit and 513 take 2. A
// size of 0 gives 0, which AppendChain must not be passed.
std::uint64_t UnitsFor(std::uint64_t size, unsigned shift) {
  return (size + (std::uint64_t{1} << shift) - 1) >> shift;
}

}  // namespace

// The root takes entry 0 and storage 0 here, so a caller can use storage id 0 as a parent at once.
// Its start stays the end-of-chain marker unless WriteTables finds small streams to place.
CompoundFileWriter::CompoundFileWriter(SectorSink& sink, SectorSize sectorSize)
    : sink_(sink), sectorShift_(sectorSize == SectorSize::k4096 ? 12 : 9) {
  Entry root;
  root.name = u"Root Entry";
  root.kind = kRootKind;
  root.start = kEndOfChain;
  entries_.push_back(std::move(root));
  storages_.push_back(StorageChildren{kRootEntry, {}, {}});
}

// A storage has two numbers: its entry id, which is its place in the directory, and the StorageId
// returned, which is its index in storages_. They drift apart as streams are added: after one
// stream, the first new storage is entry 2 but storage 1.
HRESULT CompoundFileWriter::AddStorage(StorageId parent, const char16_t* name, StorageId& created) {
  Entry storage;
  storage.kind = kStorageKind;
  // An empty chain, as the writer used before this one marked storages.
  storage.start = kEndOfChain;
  std::uint32_t id = 0;
  if (const HRESULT hr = AddEntry(parent, name, std::move(storage), id); FAILED(hr)) return hr;
  created = static_cast<StorageId>(storages_.size());
  storages_.push_back(StorageChildren{id, {}, {}});
  return S_OK;
}

HRESULT CompoundFileWriter::AddStream(StorageId parent, const char16_t* name, const void* bytes,
                                      std::size_t size) {
  // Checked first so that a closed writer reports its stored failure rather than a complaint about
  // the arguments.
  if (!open_) return failure_;
  // Refused before the name is taken, so that nothing is left of the stream.
  if (size != 0 && bytes == nullptr) return STG_E_INVALIDPOINTER;
  // The same limit in AppendToStream would close the writer; caught here, it refuses just this
  // stream and the writer stays usable.
  if (size > LargestStream()) return STG_E_MEDIUMFULL;
  StreamId stream = 0;
  if (const HRESULT hr = BeginStream(parent, name, stream); FAILED(hr)) return hr;
  if (const HRESULT hr = AppendToStream(stream, bytes, size); FAILED(hr)) return hr;
  return EndStream(stream);
}

// Files of 512-byte sectors keep 32-bit sizes.
std::uint64_t CompoundFileWriter::LargestStream() const {
  return sectorShift_ == 9 ? 0xFFFFFFFFu : UINT64_MAX;
}

// The handle given out is the entry id, so the stream's place in the directory is fixed now, while
// its size is filled in by EndStream. A stream that never gets bytes keeps the end-of-chain start
// set here.
HRESULT CompoundFileWriter::BeginStream(StorageId parent, const char16_t* name, StreamId& stream) {
  Entry entry;
  entry.kind = kStreamKind;
  entry.start = kEndOfChain;
  std::uint32_t id = 0;
  if (const HRESULT hr = AddEntry(parent, name, std::move(entry), id); FAILED(hr)) return hr;
  openStreams_.emplace(id, OpenStream{});
  stream = id;
  return S_OK;
}

// An unknown id or a null pointer is refused with nothing changed, and the writer stays open. A
// stream too long or a failed write goes through Failed and closes it, as the sector table may by
// then describe bytes that were never written.
HRESULT CompoundFileWriter::AppendToStream(StreamId id, const void* bytes, std::size_t size) {
  if (!open_) return failure_;
  const auto found = openStreams_.find(id);
  if (found == openStreams_.end()) return E_INVALIDARG;
  if (size == 0) return S_OK;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  OpenStream& stream = found->second;
  // Subtracting from the limit, which stream.size never exceeds, avoids a sum that could wrap.
  if (size > LargestStream() - stream.size) return Failed(STG_E_MEDIUMFULL);
  stream.size += size;
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  if (!stream.large) {
    // Held until the stream is known to be no small one; then what was held
    // goes first.
    if (stream.held.size() + size < kMiniStreamCutoff) {
      stream.held.insert(stream.held.end(), from, from + size);
      return S_OK;
    }
    stream.large = true;
    if (!stream.held.empty()) {
      // One write for the two.
      std::vector<std::uint8_t> start = std::move(stream.held);
      // The held bytes must precede the new ones, since WriteToSectors only appends. When nothing
      // was held, the caller's buffer is written directly by the call below.
      start.insert(start.end(), from, from + size);
      if (const HRESULT hr = WriteToSectors(id, stream, start.data(), start.size()); FAILED(hr))
        return Failed(hr);
      return S_OK;
    }
  }
  if (const HRESULT hr = WriteToSectors(id, stream, from, size); FAILED(hr)) return Failed(hr);
  return S_OK;
}

// The bytes after those of the stream written so far: the rest of its last
// sector, then new sectors chained on to it. The rest of the new last sector
// is left to the stream's next bytes, to what is written after it, or to the
// file's zeros.
HRESULT CompoundFileWriter::WriteToSectors(std::uint32_t entry, OpenStream& stream,
                                           const std::uint8_t* bytes, std::size_t size) {
  const std::size_t sectorSize = std::size_t{1} << sectorShift_;
  const auto offsetOf = [this](std::uint32_t sector) {
    // Sector 0 lies after the header, which takes up one whole sector, hence the + 1. The sum is
    // made in 64 bits because the offset can pass 4 GB.
    return (std::uint64_t{sector} + 1) << sectorShift_;
  };
  // With 512-byte sectors and 5000 bytes written, the last sector holds 392, so an append of 1000
  // first puts 120 bytes there. The other 880 take two new sectors, the second holding 368.
  if (const auto inLast = static_cast<std::size_t>(stream.inSectors % sectorSize); inLast != 0) {
    const std::size_t fill = std::min(size, sectorSize - inLast);
    if (const HRESULT hr = sink_.WriteAt(offsetOf(stream.lastSector) + inLast, bytes, fill);
        FAILED(hr))
      return hr;
    bytes += fill;
    size -= fill;
    stream.inSectors += fill;
  }
  // From here on the stream ends exactly on a sector boundary, or has no sectors yet, so the
  // remaining bytes can start a new sector.
  if (size == 0) return S_OK;
  const std::uint64_t sectors = UnitsFor(size, sectorShift_);
  std::uint32_t first = 0;
  if (const HRESULT hr = AppendChain(sectors, first); FAILED(hr)) return hr;
  if (stream.inSectors == 0) {
    entries_[entry].start = first;
  } else {
    // Replaces the end-of-chain mark of the old last sector. Sectors of other open streams may lie
    // between the two, so a stream's chain need not be consecutive across appends.
    fat_[stream.lastSector] = first;
  }
  stream.lastSector = first + static_cast<std::uint32_t>(sectors - 1);
  stream.inSectors += size;
  // The sectors of one AppendChain call are consecutive, so a single write covers them all.
  return sink_.WriteAt(offsetOf(first), bytes, size);
}

// The handle is dropped whatever the stream's length, so ending it twice gives E_INVALIDARG. A
// large stream already has its start from WriteToSectors; a short one gets its place in the
// small-stream area now, and its start then counts 64-byte units, not sectors.
HRESULT CompoundFileWriter::EndStream(StreamId id) {
  if (!open_) return failure_;
  const auto found = openStreams_.find(id);
  if (found == openStreams_.end()) return E_INVALIDARG;
  const OpenStream stream = std::move(found->second);
  openStreams_.erase(found);
  Entry& entry = entries_[id];
  entry.size = stream.size;
  if (!stream.large && !stream.held.empty())
    entry.start = AppendToSmallStreams(stream.held.data(), stream.held.size());
  return S_OK;
}

// Each check comes before any change to entries_, so a refused name leaves no entry behind.
// Entries are never removed or moved to another index, which is what lets ids serve as tree links
// and stream handles.
HRESULT CompoundFileWriter::AddEntry(StorageId parent, const char16_t* name, Entry entry,
                                     std::uint32_t& id) {
  if (!open_) return failure_;
  if (parent >= storages_.size()) return E_INVALIDARG;
  if (!IsStorableElementName(name)) return STG_E_INVALIDNAME;
  entry.name = name;
  // Names are compared in their upper-cased form, so "Data" and "DATA" clash within one storage.
  // This also means that LinkTrees never sorts two equal names.
  if (!storages_[parent].taken.insert(ComparedForm(entry.name)).second)
    return STG_E_FILEALREADYEXISTS;
  id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(std::move(entry));
  storages_[parent].children.push_back(id);
  return S_OK;
}

// A chain of consecutive sectors after those written so far.
HRESULT CompoundFileWriter::AppendChain(std::uint64_t sectors, std::uint32_t& start) {
  // fat_ never grows past kFirstMarker here, so the subtraction cannot wrap, and no sector gets a
  // number that readers take for a marker.
  if (sectors > kFirstMarker - fat_.size()) return STG_E_MEDIUMFULL;
  start = static_cast<std::uint32_t>(fat_.size());
  // Each word names the sector after it: with 5 sectors in use, a chain of 3 starts at 5 and
  // appends 6, 7 and the end mark. At least one sector must be asked for, as the end mark is
  // pushed in any case.
  for (std::uint64_t i = 1; i < sectors; ++i) fat_.push_back(start + static_cast<std::uint32_t>(i));
  fat_.push_back(kEndOfChain);
  return S_OK;
}

// The bytes in sectors of their own (the writer's tables); the rest of the
// last sector is left to what is written after it, or to the file's zeros.
HRESULT CompoundFileWriter::WriteSectors(const void* bytes, std::size_t size,
                                         std::uint32_t& start) {
  if (const HRESULT hr = AppendChain(UnitsFor(size, sectorShift_), start); FAILED(hr)) return hr;
  return sink_.WriteAt((std::uint64_t{start} + 1) << sectorShift_, bytes, size);
}

// Takes a nonempty stream and returns its first unit. With 3 units in use, 100 bytes take units 3
// and 4, chained 3 to 4 to the end mark.
std::uint32_t CompoundFileWriter::AppendToSmallStreams(const void* bytes, std::size_t size) {
  const auto start = static_cast<std::uint32_t>(smallFat_.size());
  const std::size_t units = static_cast<std::size_t>(UnitsFor(size, kMiniSectorShift));
  for (std::size_t i = 1; i < units; ++i)
    smallFat_.push_back(start + static_cast<std::uint32_t>(i));
  smallFat_.push_back(kEndOfChain);
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  smallStreams_.insert(smallStreams_.end(), from, from + size);
  // Padding to whole units keeps unit n at byte n * 64 of the area; without it the next stream
  // would start at the wrong place.
  smallStreams_.resize(smallFat_.size() * kSmallUnit);
  return start;
}

// Each storage's children sorted once, in the order readers search them.
void CompoundFileWriter::LinkTrees() {
  const auto before = [this](std::uint32_t a, std::uint32_t b) {
    return CompareElementNames(entries_[a].name, entries_[b].name) < 0;
  };
  for (StorageChildren& storage : storages_) {
    std::vector<std::uint32_t>& sorted = storage.children;
    if (sorted.empty()) continue;
    std::sort(sorted.begin(), sorted.end(), before);
    // All levels full but the last: every path to a leaf's missing links
    // passes as many black entries when the last level, if not full, is red.
    const unsigned height = static_cast<unsigned>(std::bit_width(sorted.size()));
    const bool full = sorted.size() == (std::size_t{1} << height) - 1;
    const unsigned redLevel = full ? UINT_MAX : height - 1;
    entries_[storage.entry].child = LinkBalanced(sorted, 0, sorted.size(), 0, redLevel);
  }
}

// The middle entry as the top, each half below it the same way: the halves
// differ by one entry at most, so every missing link lies on the last two
// levels.
std::uint32_t CompoundFileWriter::LinkBalanced(std::vector<std::uint32_t>& sorted,
                                               std::size_t first, std::size_t count, unsigned level,
                                               unsigned redLevel) {
  if (count == 0) return kNoStream;
  // For an even count the left half is the longer: 4 entries split into 2, the top and 1.
  const std::size_t before = count / 2;
  const std::uint32_t top = sorted[first + before];
  // The reference is kept across the recursive calls, which is valid only because no entry is
  // added while the trees are linked.
  Entry& entry = entries_[top];
  entry.red = level == redLevel;
  entry.left = LinkBalanced(sorted, first, before, level + 1, redLevel);
  entry.right = LinkBalanced(sorted, first + before + 1, count - before - 1, level + 1, redLevel);
  return top;
}

std::vector<std::uint8_t> CompoundFileWriter::DirectoryBytes() const {
  const std::size_t perSector = (std::size_t{1} << sectorShift_) / kEntrySize;
  // The directory fills whole sectors: at 4 entries to a 512-byte sector, 5 entries take 8 slots,
  // the last 3 of them free.
  const std::size_t slots = (entries_.size() + perSector - 1) / perSector * perSector;
  std::vector<std::uint8_t> bytes(slots * kEntrySize, 0);
  for (std::size_t i = 0; i < slots; ++i) {
    std::uint8_t* at = bytes.data() + i * kEntrySize;
    if (i >= entries_.size()) {
      // A free entry: no name and links to none.
      Put32(at + 0x44, kNoStream);
      Put32(at + 0x48, kNoStream);
      Put32(at + 0x4C, kNoStream);
      continue;
    }
    const Entry& entry = entries_[i];
    for (std::size_t unit = 0; unit < entry.name.size(); ++unit)
      Put16(at + 2 * unit, static_cast<std::uint16_t>(entry.name[unit]));
    // The length is in bytes and counts a terminator, which the zeroed buffer supplies: "Root
    // Entry" gives 22. The name field ends at 0x40, so a name may have 31 units at most.
    Put16(at + 0x40, static_cast<std::uint16_t>((entry.name.size() + 1) * 2));
    at[0x42] = entry.kind;
    at[0x43] = entry.red ? kRed : kBlack;
    Put32(at + 0x44, entry.left);
    Put32(at + 0x48, entry.right);
    Put32(at + 0x4C, entry.child);
    // Class id, state bits and times stay zero, as packages have always had them.
    Put32(at + 0x74, entry.start);
    Put64(at + 0x78, entry.size);
  }
  return bytes;
}

HRESULT CompoundFileWriter::Finish() {
  if (!open_) return failure_;
  // The writer stays open here, so the caller can end the streams and call Finish again.
  if (!openStreams_.empty()) return E_UNEXPECTED;
  // Must come before WriteTables, which puts the tree links into the directory's bytes.
  LinkTrees();
  if (const HRESULT hr = WriteTables(); FAILED(hr)) return Failed(hr);
  open_ = false;
  // After success a further call of any kind gets E_UNEXPECTED.
  failure_ = E_UNEXPECTED;
  return S_OK;
}

// After the streams: the small-stream area, its table, the directory, then
// the allocation table and its table-of-tables sectors, which list
// themselves; the header last.
HRESULT CompoundFileWriter::WriteTables() {
  const std::size_t sectorSize = std::size_t{1} << sectorShift_;
  const std::size_t wordsPerSector = sectorSize / 4;
  Entry& root = entries_[kRootEntry];
  std::uint32_t smallTableStart = kEndOfChain;
  std::uint32_t smallTableSectors = 0;
  if (!smallStreams_.empty()) {
    std::uint32_t start = 0;
    if (const HRESULT hr = WriteSectors(smallStreams_.data(), smallStreams_.size(), start);
        FAILED(hr))
      return hr;
    // The root entry's start and size locate the small-stream area, so they must be set before
    // DirectoryBytes copies the entries.
    root.start = start;
    root.size = smallStreams_.size();
    // Unused words of the last table sector are marked free, because a zero there would read as a
    // link to unit 0.
    smallFat_.resize((smallFat_.size() + wordsPerSector - 1) / wordsPerSector * wordsPerSector,
                     kFreeSector);
    const std::vector<std::uint8_t> table = BytesOfWords(smallFat_);
    if (const HRESULT hr = WriteSectors(table.data(), table.size(), smallTableStart); FAILED(hr))
      return hr;
    smallTableSectors = static_cast<std::uint32_t>(table.size() / sectorSize);
  }
  const std::vector<std::uint8_t> directory = DirectoryBytes();
  std::uint32_t directoryStart = 0;
  if (const HRESULT hr = WriteSectors(directory.data(), directory.size(), directoryStart);
      FAILED(hr))
    return hr;

  // The table must count its own sectors and those of its table of tables.
  const std::uint64_t listed = fat_.size();
  std::uint64_t tableSectors = 0;
  std::uint64_t tableOfTablesSectors = 0;
  // Adding table sectors can itself call for more, so the counts are recomputed until they hold.
  // With 512-byte sectors and 128 listed, the first pass needs 1 table sector, the second 2 for
  // 129 words, and the third confirms 2 for 130. The counts only grow from pass to pass.
  for (;;) {
    const std::uint64_t needed =
        UnitsFor((listed + tableSectors + tableOfTablesSectors) * 4, sectorShift_);
    const std::uint64_t beyondHeader = needed > kHeaderDifatCount ? needed - kHeaderDifatCount : 0;
    // The last word of each table-of-tables sector links to the next one, leaving 127 of 128 words
    // for entries in a 512-byte sector. The division rounds up.
    const std::uint64_t overflow = (beyondHeader + wordsPerSector - 2) / (wordsPerSector - 1);
    if (needed == tableSectors && overflow == tableOfTablesSectors) break;
    tableSectors = needed;
    tableOfTablesSectors = overflow;
  }
  if (listed + tableSectors + tableOfTablesSectors >= kFirstMarker) return STG_E_MEDIUMFULL;
  const auto tableStart = static_cast<std::uint32_t>(listed);
  const auto tableOfTablesStart = static_cast<std::uint32_t>(listed + tableSectors);
  // These sectors carry markers instead of chain links, so they bypass WriteSectors and go to the
  // sink directly. Their order here must match tableStart and tableOfTablesStart.
  fat_.insert(fat_.end(), tableSectors, kTableSector);
  fat_.insert(fat_.end(), tableOfTablesSectors, kTableOfTablesSector);
  fat_.resize(tableSectors * wordsPerSector, kFreeSector);
  const std::vector<std::uint8_t> table = BytesOfWords(fat_);
  if (const HRESULT hr = sink_.WriteAt((std::uint64_t{tableStart} + 1) << sectorShift_,
                                       table.data(), table.size());
      FAILED(hr))
    return hr;

  std::vector<std::uint32_t> headerList(kHeaderDifatCount, kFreeSector);
  std::vector<std::uint32_t> tableOfTables(tableOfTablesSectors * wordsPerSector, kFreeSector);
  // The header's 109 places cover 109 * 128 = 13952 sectors of 512 bytes before any
  // table-of-tables sector is needed.
  for (std::uint64_t i = 0; i < tableSectors; ++i) {
    const auto sector = static_cast<std::uint32_t>(tableStart + i);
    if (i < kHeaderDifatCount) {
      headerList[i] = sector;
      continue;
    }
    const std::uint64_t beyond = i - kHeaderDifatCount;
    // Skips the link word of each sector: with 128 words, table sector 236 is 127 beyond the
    // header and lands at word 128, the first of the second sector, leaving word 127 for the link.
    tableOfTables[beyond / (wordsPerSector - 1) * wordsPerSector + beyond % (wordsPerSector - 1)] =
        sector;
  }
  for (std::uint64_t i = 0; i < tableOfTablesSectors; ++i)
    tableOfTables[i * wordsPerSector + wordsPerSector - 1] =
        i + 1 < tableOfTablesSectors ? static_cast<std::uint32_t>(tableOfTablesStart + i + 1)
                                     : kEndOfChain;
  if (tableOfTablesSectors != 0) {
    const std::vector<std::uint8_t> bytes = BytesOfWords(tableOfTables);
    if (const HRESULT hr = sink_.WriteAt((std::uint64_t{tableOfTablesStart} + 1) << sectorShift_,
                                         bytes.data(), bytes.size());
        FAILED(hr))
      return hr;
  }

  // The header fills the first sector, whatever its size.
  std::vector<std::uint8_t> header(sectorSize, 0);
  std::memcpy(header.data(), kSignature, sizeof kSignature);
  Put16(header.data() + 0x18, 0x3E);
  // Version 4 goes with 4096-byte sectors and version 3 with 512-byte ones.
  Put16(header.data() + 0x1A, sectorShift_ == 12 ? 4 : 3);
  Put16(header.data() + 0x1C, 0xFFFE);
  Put16(header.data() + 0x1E, static_cast<std::uint16_t>(sectorShift_));
  Put16(header.data() + 0x20, kMiniSectorShift);
  // Files of 512-byte sectors leave the count of directory sectors at zero.
  Put32(header.data() + 0x28,
        sectorShift_ == 12 ? static_cast<std::uint32_t>(directory.size() / sectorSize) : 0);
  Put32(header.data() + 0x2C, static_cast<std::uint32_t>(tableSectors));
  Put32(header.data() + 0x30, directoryStart);
  Put32(header.data() + 0x38, kMiniStreamCutoff);
  Put32(header.data() + 0x3C, smallTableStart);
  Put32(header.data() + 0x40, smallTableSectors);
  // With no such sectors tableOfTablesStart is still computed but names a sector that was never
  // written, so the end mark is stored instead.
  Put32(header.data() + 0x44, tableOfTablesSectors != 0 ? tableOfTablesStart : kEndOfChain);
  Put32(header.data() + 0x48, static_cast<std::uint32_t>(tableOfTablesSectors));
  for (std::size_t i = 0; i < kHeaderDifatCount; ++i)
    Put32(header.data() + 0x4C + 4 * i, headerList[i]);
  // The list starts at byte 76 and its 436 bytes end exactly at 512.
  static_assert(0x4C + 4 * kHeaderDifatCount == kHeaderSize);
  return sink_.WriteAt(0, header.data(), header.size());
}

// Returns its argument so that callers can close the writer and report the failure in one
// statement.
HRESULT CompoundFileWriter::Failed(HRESULT hr) {
  open_ = false;
  failure_ = hr;
  return hr;
}

}  // namespace platform
