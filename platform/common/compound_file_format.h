// The numbers of the compound-file format that its reader and its writer
// share: the signature, the header, directory entries and the sector numbers
// that mark rather than place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::compound_format {

inline constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr std::size_t kHeaderSize = 512;
// Allocation-table sectors the header itself lists; more go in DIFAT sectors.
inline constexpr std::size_t kHeaderDifatCount = 109;
inline constexpr std::size_t kEntrySize = 128;
// Streams below the cutoff live in the small-stream area, in units of 64 bytes.
inline constexpr unsigned kMiniSectorShift = 6;
inline constexpr std::uint32_t kMiniStreamCutoff = 4096;
inline constexpr std::uint32_t kNoStream = 0xFFFFFFFFu;
inline constexpr std::uint32_t kFreeSector = 0xFFFFFFFFu;
inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
inline constexpr std::uint32_t kTableSector = 0xFFFFFFFDu;
inline constexpr std::uint32_t kTableOfTablesSector = 0xFFFFFFFCu;
// Sector numbers from here on are markers, never places in the file.
inline constexpr std::uint32_t kFirstMarker = 0xFFFFFFFAu;

}  // namespace platform::compound_format
