// A read-only reader of compound files (versions 3 and 4, 512- and 4096-byte
// sectors) over a file read at positions.
//
// Nothing is read ahead: opening reads the header and the root entry; the
// allocation tables, the directory and the small-stream area are read a
// sector at a time when a lookup first needs them, and kept. A name is found
// by walking the red-black tree of its storage from the top, so the cost of
// a lookup follows the tree's height, not the number of entries. Every walk
// is bounded by what the file can hold, so a damaged file ends in a result
// code, never in deep recursion or an endless loop.
//
// All reads are positional and the tables are guarded by one lock, so one
// CompoundFile may be read by several threads at once, and shared by several
// roots of one open file: what a reader of a stream keeps of its own, where
// it has got to, is its StreamCursor, outside the tables. What the tables
// note of the chains walked is the file's, whoever walks them, so a chain
// that loops or meets another is caught whichever root reaches it.
//
// What the tables hold (the sectors kept, and what is noted of the chains
// walked) can be counted against a bound the host sets: see TableAccount.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/com.h"
#include "platform/storage.h"
#include "platform/table_account.h"
#include "sector_claims.h"

namespace platform {

// The id of a directory entry: its index in the directory.
using EntryId = std::uint32_t;
inline constexpr EntryId kNoEntry = 0xFFFFFFFFu;
inline constexpr EntryId kRootEntry = 0;

enum class EntryKind : std::uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };

// One directory entry, decoded.
struct DirectoryEntry {
  std::array<char16_t, 32> nameUnits{};
  std::uint8_t nameLength = 0;  // in units, without the terminator
  EntryKind kind = EntryKind::kUnused;
  EntryId left = kNoEntry;
  EntryId right = kNoEntry;
  EntryId child = kNoEntry;
  std::uint32_t startSector = 0;
  std::uint64_t size = 0;
  EntryId id = kNoEntry;  // where the directory holds it

  std::u16string_view Name() const { return {nameUnits.data(), nameLength}; }
  bool IsStorage() const { return kind == EntryKind::kStorage || kind == EntryKind::kRoot; }
  bool IsStream() const { return kind == EntryKind::kStream; }
};

// A child of a storage, with its id.
struct ChildEntry {
  EntryId id = kNoEntry;
  DirectoryEntry entry;
};

// Where a sequential read of one stream has got to.
struct StreamCursor {
  std::uint64_t position = 0;   // bytes delivered so far
  std::uint64_t unitIndex = 0;  // index in the chain of `unit`
  std::uint32_t unit = 0;       // sector (or small sector) that holds `unitIndex`

  static StreamCursor AtStartOf(const DirectoryEntry& stream) {
    StreamCursor start;
    start.unit = stream.startSector;
    return start;
  }
};

// A file read at positions, by several threads at once; each system makes
// its own over its file handles.
class PositionalFile {
 public:
  virtual ~PositionalFile() = default;
  virtual HRESULT Size(std::uint64_t& size) const = 0;
  // Reads up to `count` bytes at `offset`; `delivered` is less than `count`
  // only at the end of the file.
  virtual HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t count,
                         std::size_t& delivered) const = 0;
};

// One unit upper-cased as the system's storage layer upper-cases names for
// comparing them; each system gives its own.
char16_t UpperCaseUnit(char16_t unit);

// How compound files order and match names: shorter names first, then unit
// by unit after simple upper-casing. 0 for names that match in any case.
int CompareElementNames(std::u16string_view a, std::u16string_view b);
// The name as that comparison sees it: two names match in any case exactly
// when these are equal.
std::u16string ComparedForm(std::u16string_view name);

class CompoundFile {
  struct Geometry;
  struct MadeByOpen {};

 public:
  // Reads and checks the header and the root entry of `file`, which the
  // object keeps. A file that is no compound file,
  // or whose header or root entry is damaged, gives STG_E_FILEALREADYEXISTS,
  // as the system's own reader answers for such files.
  static HRESULT Open(std::unique_ptr<PositionalFile> file, std::shared_ptr<CompoundFile>& opened);

  CompoundFile(MadeByOpen, std::unique_ptr<PositionalFile> file, const Geometry& geometry);
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;
  ~CompoundFile();

  const DirectoryEntry& Root() const { return root_; }

  // The memory the tables hold now: the sectors kept and their index, the
  // claims of the sectors walked, the chains' lists. What the account was
  // charged is at least this.
  std::uint64_t HeldBytes();

  // The entry `id`; STG_E_DOCFILECORRUPT when the directory does not hold it.
  HRESULT ReadEntry(EntryId id, DirectoryEntry& entry);

  // The child of `storage` called `name` in any letter case (as compound
  // files compare names: length first, then the upper-cased units).
  // STG_E_FILENOTFOUND when there is none; a link that leads to no entry of
  // the directory counts as none. STG_E_DOCFILECORRUPT when the walk runs
  // longer than the directory could be, which only a loop makes.
  HRESULT FindChild(const DirectoryEntry& storage, std::u16string_view name, EntryId& id,
                    DirectoryEntry& found);

  // Every stream and storage directly under `storage`, in the tree's order;
  // each entry is visited once. A link to no element ends its branch of the
  // tree, as FindChild takes it, and goes to `lost` when given (a link to the
  // root counts as none: some writers store 0 for "none").
  // STG_E_DOCFILECORRUPT (and empty lists) when the tree meets an entry a
  // second time.
  HRESULT ListChildren(const DirectoryEntry& storage, std::vector<ChildEntry>& children,
                       std::vector<LostLink>* lost = nullptr);

  // Whether `stream` can be read at all: its size fits what the file (or the
  // small-stream area) can hold. STG_E_DOCFILECORRUPT otherwise.
  HRESULT CheckStream(const DirectoryEntry& stream) const;
  // Reads up to `count` bytes of `stream` at the cursor and moves it on.
  // `delivered` is less than `count` only at the end of the stream.
  // STG_E_READFAULT when the stream's chain or sectors leave the file.
  HRESULT ReadStream(const DirectoryEntry& stream, StreamCursor& cursor, void* buffer,
                     std::size_t count, std::size_t& delivered);

 private:
  struct Geometry {
    unsigned sectorShift = 9;
    std::uint64_t fileSize = 0;
    std::uint32_t sectorCount = 0;  // sectors of the file, a short last one included
    std::uint32_t fatSectorCount = 0;
    std::uint32_t firstDirectorySector = 0;
    std::uint32_t firstMiniFatSector = 0;
    std::uint32_t firstDifatSector = 0;
    std::array<std::uint32_t, 109> headerDifat{};
    bool version4 = false;
  };

  // The sectors of one chain in order, found a step at a time as far as a
  // lookup needs them.
  struct Chain {
    explicit Chain(std::uint32_t owner) : owner(owner) {}
    std::uint32_t owner;     // what its sectors are claimed for
    std::uint32_t next = 0;  // the sector after the last one known
    bool ended = false;
    std::vector<std::uint32_t> sectors;
  };

  std::size_t SectorSize() const { return std::size_t{1} << geometry_.sectorShift; }
  std::uint64_t SectorOffset(std::uint32_t sector) const {
    return (std::uint64_t{sector} + 1) << geometry_.sectorShift;
  }
  std::uint64_t EntryCapacity() const { return geometry_.fileSize / 128; }

  // Under the lock: the tables, a sector at a time.
  HRESULT LockedEntry(EntryId id, DirectoryEntry& entry);
  HRESULT LockedNextSector(std::uint32_t sector, std::uint32_t& next);
  HRESULT LockedNextMiniSector(std::uint32_t sector, std::uint32_t& next);
  HRESULT LockedMiniFatSectorLocation(std::uint32_t index, std::uint32_t& location);
  HRESULT LockedFatSectorLocation(std::uint32_t index, std::uint32_t& location);
  using NextFunction = HRESULT (CompoundFile::*)(std::uint32_t, std::uint32_t&);
  struct TableAtHand {
    std::uint32_t index = 0;
    const std::uint8_t* bytes = nullptr;
  };
  HRESULT LockedTableEntry(TableAtHand& atHand, NextFunction locate, std::uint32_t sector,
                           std::uint32_t& entry);
  HRESULT LockedChainSector(Chain& chain, NextFunction next, std::uint64_t index,
                            std::uint32_t& sector);
  HRESULT LockedNextDifatSector(std::uint32_t sector, std::uint32_t& next);
  HRESULT LockedWord(std::uint32_t sector, std::size_t index, std::uint32_t& word);
  HRESULT LockedSector(std::uint32_t sector, const std::uint8_t*& bytes);

  // The account's side: whether the tables may grow by `growth` bytes,
  // charging more first when they may not yet; a refusal is noted in
  // refused_ for the public call to report.
  std::uint64_t LockedHeldBytes() const;
  bool LockedMakeRoom(std::uint64_t growth);
  void LockedDropSectors();
  // The result of a public call: a failure that a refused charge made is
  // STG_E_INSUFFICIENTMEMORY, whatever the step that met it made of it.
  HRESULT LockedOutcome(HRESULT result);

  // Whether `unit`, the `index`th of the chain of `owner` (a stream, whose
  // chain has been walked `walked` units far), is that stream's alone:
  // claimed now when the chain reaches it first, else claimed by the stream
  // at that place before.
  bool LockedClaimUnit(SectorClaims& claims, std::uint32_t owner, std::uint64_t& walked,
                       std::uint64_t index, std::uint32_t unit);
  HRESULT ReadUnits(const DirectoryEntry& stream, StreamCursor& cursor, std::uint8_t* out,
                    std::size_t count);
  HRESULT ReadAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) const;

  const std::unique_ptr<PositionalFile> file_;
  const Geometry geometry_;
  const std::shared_ptr<TableAccount> account_;
  DirectoryEntry root_;

  std::mutex lock_;
  std::uint64_t charged_ = 0;  // guarded by lock_, as is all below
  bool refused_ = false;       // since the public call began
  Chain directory_{SectorClaims::kDirectory};
  Chain miniFat_{SectorClaims::kSmallTable};
  Chain difat_{SectorClaims::kTableOfTables};
  Chain miniStream_{SectorClaims::kSmallStreamArea};
  // Which chain holds each sector and small sector walked so far, how many
  // units of each stream's chain have been walked, and which allocation
  // table sectors have been located: a file whose chains meet or loop is
  // found damaged at the first step that shows it.
  SectorClaims claims_;
  SectorClaims smallClaims_;
  std::unordered_map<std::uint32_t, std::uint64_t> walkedUnits_;
  std::vector<bool> tableSectorsLocated_;
  std::unordered_map<std::uint32_t, std::unique_ptr<std::uint8_t[]>> sectors_;
  std::size_t cachedBytes_ = 0;
  TableAtHand fatAtHand_;  // the table sectors last used, kept in sectors_
  TableAtHand miniFatAtHand_;
};

}  // namespace platform
