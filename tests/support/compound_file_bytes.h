#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

// A compound file in memory, with just enough of its layout known to damage
// a directory entry on purpose: 512-byte sectors, the directory chain from
// the header through the allocation table.
class CompoundFileBytes {
 public:
  explicit CompoundFileBytes(const std::filesystem::path& file) : bytes(ReadBytes(file)) {}

  void Save(const std::filesystem::path& file) const { WriteBytes(file, bytes); }

  // The index of the directory entry called `name`; fails the test if none.
  std::uint32_t EntryNamed(std::u16string_view name) const {
    for (std::uint32_t index = 0; index < EntryCount(); ++index) {
      const std::size_t at = EntryOffset(index);
      const std::uint16_t nameBytes = U16(at + 0x40);
      if (nameBytes == (name.size() + 1) * 2 &&
          std::equal(name.begin(), name.end(), NameAt(at).begin())) {
        return index;
      }
    }
    ADD_FAILURE() << "no directory entry of that name";
    return 0;
  }

  enum Field : std::size_t {
    kLeft = 0x44,
    kRight = 0x48,
    kChild = 0x4C,
    kStartSector = 0x74,
    kSizeLow = 0x78
  };
  static constexpr std::size_t kSizeHigh = 0x7C;

  std::uint32_t Get(std::uint32_t entry, std::size_t field) const {
    return U32(EntryOffset(entry) + field);
  }
  void Set(std::uint32_t entry, std::size_t field, std::uint32_t value) {
    std::memcpy(&bytes[EntryOffset(entry) + field], &value, 4);
  }

  // Gives entry `entry` the name `name` as it stands, also one no writer
  // makes: a name of all 32 units fills the field with no terminator (its
  // length still says 64 bytes, the most there is). The sibling tree is left
  // as it was, so a new name may stand out of the tree's order.
  void Rename(std::uint32_t entry, std::u16string_view name) {
    const std::size_t at = EntryOffset(entry);
    const std::size_t units = std::min<std::size_t>(name.size(), 32);
    std::fill(bytes.begin() + at, bytes.begin() + at + 64, 0);
    std::memcpy(&bytes[at], name.data(), units * 2);
    const std::uint16_t length =
        static_cast<std::uint16_t>(std::min<std::size_t>((units + 1) * 2, 64));
    std::memcpy(&bytes[at + 0x40], &length, 2);
  }

  // Marks entry `entry` free, as a directory marks an entry no element
  // holds, leaving every link to it in place.
  void MarkUnused(std::uint32_t entry) { bytes[EntryOffset(entry) + 0x42] = 0; }

 private:
  static constexpr std::size_t kSector = 512;
  static constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;

  template <typename T>
  T Read(std::size_t at) const {
    if (at + sizeof(T) > bytes.size()) throw std::out_of_range("past the end of the file");
    T value;
    std::memcpy(&value, &bytes[at], sizeof(T));
    return value;
  }
  std::uint16_t U16(std::size_t at) const { return Read<std::uint16_t>(at); }
  std::uint32_t U32(std::size_t at) const { return Read<std::uint32_t>(at); }
  std::size_t SectorOffset(std::uint32_t sector) const { return (sector + 1) * kSector; }

  // The allocation table's entry for `sector`, through the header's list of
  // table sectors (small files need no more than the header holds).
  std::uint32_t NextSector(std::uint32_t sector) const {
    const std::uint32_t perSector = kSector / 4;
    const std::uint32_t tableSector = U32(0x4C + 4 * (sector / perSector));
    return U32(SectorOffset(tableSector) + 4 * (sector % perSector));
  }

  std::vector<std::uint32_t> DirectorySectors() const {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t sector = U32(0x30); sector != kEndOfChain && chain.size() < 64;
         sector = NextSector(sector)) {
      chain.push_back(sector);
    }
    return chain;
  }

  std::uint32_t EntryCount() const {
    return static_cast<std::uint32_t>(DirectorySectors().size() * (kSector / 128));
  }
  std::size_t EntryOffset(std::uint32_t index) const {
    const std::uint32_t perSector = kSector / 128;
    return SectorOffset(DirectorySectors().at(index / perSector)) + 128 * (index % perSector);
  }
  std::u16string NameAt(std::size_t at) const {
    std::u16string name(32, u'\0');
    std::memcpy(name.data(), &bytes.at(at), 64);
    return name;
  }

  std::vector<std::uint8_t> bytes;
};

// Ways to damage the directory of a package that holds the storages
// pages/inner: trees that lead round or out of the directory.
struct DirectoryDamage {
  const char* what;
  void (*apply)(CompoundFileBytes&);
  // Whether the Windows system's own lookups never return on it.
  bool stallsTheWindowsSystem = false;
};

inline const std::vector<DirectoryDamage>& DirectoryDamages() {
  static const std::vector<DirectoryDamage> damages = {
      {"a storage that holds itself",
       [](CompoundFileBytes& file) {
         const auto pages = file.EntryNamed(u"pages");
         file.Set(pages, CompoundFileBytes::kChild, pages);
       }},
      {"a storage that holds the one above it",
       [](CompoundFileBytes& file) {
         file.Set(file.EntryNamed(u"inner"), CompoundFileBytes::kChild, file.EntryNamed(u"pages"));
       }},
      {"a storage that holds the root",
       [](CompoundFileBytes& file) {
         file.Set(file.EntryNamed(u"inner"), CompoundFileBytes::kChild, 0);
       }},
      {"a sibling that leads back to the storage's first child",
       [](CompoundFileBytes& file) {
         const auto first = file.Get(0, CompoundFileBytes::kChild);
         for (const auto field : {CompoundFileBytes::kLeft, CompoundFileBytes::kRight}) {
           file.Set(first, field, first);
         }
       },
       true},
      {"a child outside the directory",
       [](CompoundFileBytes& file) {
         file.Set(file.EntryNamed(u"inner"), CompoundFileBytes::kChild, 0x00FFFFFF);
       }},
  };
  return damages;
}
