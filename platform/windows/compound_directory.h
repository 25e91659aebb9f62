// The directory of a compound file, read from the file's bytes apart from
// the system's storage calls. The system's enumerator steps from one name to
// the next larger one, so it never returns the second of two names that
// differ only in letter case, and it goes round for ever on a name that
// fills the whole name field (32 units, no terminator). Listing from the
// directory itself shows every element as the file records it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/storage.h"

namespace platform {

// Reads `size` bytes at `offset` of the file; false unless all of them were
// read.
using ReadFileAt = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

class CompoundDirectory {
 public:
  // Reads the header and follows the directory's chain of sectors; the
  // entries themselves are read when a storage is listed.
  // STG_E_DOCFILECORRUPT for a damaged header or chain, STG_E_READFAULT when
  // the file cannot be read.
  static HRESULT Load(ReadFileAt read, std::unique_ptr<CompoundDirectory>& directory);

  // The sub-storages and streams directly under the storage that `path`
  // leads to from the root (each name matched exactly), in the order of the
  // file's sibling tree. Every walk visits an entry at most once, so a
  // damaged tree ends in STG_E_DOCFILECORRUPT rather than in a loop;
  // STG_E_PATHNOTFOUND when `path` leads to no storage. On failure
  // `elements` is empty.
  HRESULT List(const std::vector<std::u16string>& path,
               std::vector<StorageElement>& elements) const;

 private:
  struct Entry;
  CompoundDirectory(ReadFileAt read, unsigned sectorShift)
      : read_(std::move(read)), shift_(sectorShift) {}
  std::uint64_t SectorOffset(std::uint32_t sector) const;
  HRESULT NextSector(std::uint32_t sector, std::uint32_t& next) const;
  HRESULT ReadFatSectors(const std::uint8_t* header);
  HRESULT ReadDirectoryChain(std::uint32_t first);
  std::uint32_t EntryCount() const;
  HRESULT ReadEntry(std::uint32_t index, Entry& entry) const;
  HRESULT Children(std::uint32_t parent, std::vector<Entry>& children) const;

  ReadFileAt read_;
  unsigned shift_;
  std::vector<std::uint32_t> fatSectors_;
  std::vector<std::uint32_t> directorySectors_;
};

}  // namespace platform
