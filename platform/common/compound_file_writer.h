// A writer of new compound files (512-byte sectors by default, 4096-byte
// sectors when asked), in time linear in the number of elements.
//
// A stream goes to the file as soon as it is given: one of 4096 bytes or more
// straight into sectors of its own, a smaller one into the small-stream area.
// A stream may be given a piece at a time: its first 4096 bytes are held
// until they show which of the two it is, and every later piece goes to
// sectors chained on to its own. Streams given one after the other take
// consecutive sectors, whatever their pieces.
// Only the tables (allocation tables, directory) and the small-stream area
// stay in memory until Finish, which writes them after the streams and the
// header last. Each storage's children are collected as they come and sorted
// once at the end, in the order readers search them (length first, then the
// upper-cased units), into a tree of the least height, coloured so that it
// keeps the red-black rules every reader may check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/com.h"

namespace platform {

// Where the writer puts its bytes: a file written at positions.
class SectorSink {
 public:
  virtual ~SectorSink() = default;
  // Writes all of `bytes` at `offset`, or gives the failure's result code.
  virtual HRESULT WriteAt(std::uint64_t offset, const void* bytes, std::size_t size) = 0;
};

class CompoundFileWriter {
 public:
  enum class SectorSize : std::uint8_t { k512, k4096 };
  // A storage of the file being written, as AddStorage hands it out.
  using StorageId = std::uint32_t;
  static constexpr StorageId kRootStorage = 0;
  // A stream being given in pieces, as BeginStream hands it out.
  using StreamId = std::uint32_t;

  explicit CompoundFileWriter(SectorSink& sink, SectorSize sectorSize = SectorSize::k512);
  CompoundFileWriter(const CompoundFileWriter&) = delete;
  CompoundFileWriter& operator=(const CompoundFileWriter&) = delete;

  // A new storage under `parent`. STG_E_INVALIDNAME for a name a compound
  // file cannot hold (IsStorableElementName), STG_E_FILEALREADYEXISTS for a
  // name `parent` holds already in any letter case.
  HRESULT AddStorage(StorageId parent, const char16_t* name, StorageId& created);
  // A new stream under `parent` with the given bytes, written at once; names
  // as for AddStorage. A stream too large for the file's sectors gives
  // STG_E_MEDIUMFULL.
  HRESULT AddStream(StorageId parent, const char16_t* name, const void* bytes, std::size_t size);
  // The same stream given in pieces: BeginStream takes the name (as
  // AddStream does), AppendToStream adds bytes, EndStream completes it.
  // Several may be open at once. A piece that takes a stream past what the
  // file's sectors can hold gives STG_E_MEDIUMFULL, and, as every write that
  // fails, closes the writer: a stream cut short is never finished.
  HRESULT BeginStream(StorageId parent, const char16_t* name, StreamId& stream);
  HRESULT AppendToStream(StreamId stream, const void* bytes, std::size_t size);
  HRESULT EndStream(StreamId stream);
  // Writes the small-stream area, the tables and the header; E_UNEXPECTED
  // while a stream is open. After it every call gives E_UNEXPECTED; after a
  // write that failed, that write's result.
  HRESULT Finish();

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t kind = 0;
    bool red = false;
    std::uint32_t left = 0xFFFFFFFFu;
    std::uint32_t right = 0xFFFFFFFFu;
    std::uint32_t child = 0xFFFFFFFFu;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  // A stream being given in pieces.
  struct OpenStream {
    std::vector<std::uint8_t> held;  // the first bytes, while fewer than the cutoff
    bool large = false;              // in sectors of its own
    std::uint64_t size = 0;          // given so far
    std::uint64_t inSectors = 0;     // of those, written to its sectors
    std::uint32_t lastSector = 0;
  };
  struct StorageChildren {
    std::uint32_t entry = 0;
    std::vector<std::uint32_t> children;       // entries, as they came
    std::unordered_set<std::u16string> taken;  // their names, as compared
  };

  HRESULT AddEntry(StorageId parent, const char16_t* name, Entry entry, std::uint32_t& id);
  HRESULT WriteSectors(const void* bytes, std::size_t size, std::uint32_t& start);
  HRESULT AppendChain(std::uint64_t sectors, std::uint32_t& start);
  HRESULT WriteToSectors(std::uint32_t entry, OpenStream& stream, const std::uint8_t* bytes,
                         std::size_t size);
  std::uint64_t LargestStream() const;
  std::uint32_t AppendToSmallStreams(const void* bytes, std::size_t size);
  void LinkTrees();
  std::uint32_t LinkBalanced(std::vector<std::uint32_t>& sorted, std::size_t first,
                             std::size_t count, unsigned level, unsigned redLevel);
  std::vector<std::uint8_t> DirectoryBytes() const;
  HRESULT WriteTables();
  HRESULT Failed(HRESULT hr);

  SectorSink& sink_;
  unsigned sectorShift_;
  bool open_ = true;
  HRESULT failure_ = S_OK;  // what every call gives once the writer is closed
  std::vector<Entry> entries_;
  std::vector<StorageChildren> storages_;
  std::unordered_map<StreamId, OpenStream> openStreams_;
  std::vector<std::uint32_t> fat_;  // one word for each sector written so far
  std::vector<std::uint8_t> smallStreams_;
  std::vector<std::uint32_t> smallFat_;
};

}  // namespace platform
