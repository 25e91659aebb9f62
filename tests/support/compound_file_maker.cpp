/*
 * Builds a whole compound file in memory from a flat list of directory entries, entry 0 being the
 * root. LinkChildren sets the child and sibling links, which MakeCompoundFile copies into the
 * directory as they stand, so the links must be complete before that call. MakeCompoundFile first
 * counts the sectors each part needs, then settles the table sizes, then hands out sector numbers,
 * and writes bytes only once every position is fixed. Streams under 4096 bytes share one
 * small-stream area that hangs off the root; larger ones get sectors of their own.
 */
#include "tests/support/compound_file_maker.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Table values that are not sector numbers; the last two mark the sectors that hold the tables
// themselves.
constexpr std::uint32_t kFree = 0xFFFFFFFFu;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFatSector = 0xFFFFFFFDu;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFCu;
constexpr std::size_t kMiniSector = 64;
constexpr std::size_t kMiniCutoff = 4096;
// Four-byte slots from 0x4C on: 76 + 109 * 4 = 512, the end of the header's fields.
constexpr std::size_t kHeaderDifat = 109;

std::size_t Ceil(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit; }

// Low byte first whatever the host's order, so 0xFFFE is stored as FE FF. The caller keeps `at` in
// range.
void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Chains `count` consecutive units from `first` in `table`.
void Chain(std::vector<std::uint32_t>& table, std::uint32_t first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    table[first + i] = i + 1 == count ? kEndOfChain : static_cast<std::uint32_t>(first + i + 1);
}

struct Layout {
  std::size_t fatSectors = 0;
  std::size_t difatSectors = 0;
  std::size_t total = 0;
};

// How many table sectors a file of `others` further sectors needs.
Layout LayoutFor(std::size_t others, std::size_t sectorSize) {
  const std::size_t perFat = sectorSize / 4;
  Layout layout;
  // The tables must also list their own sectors, so the counts are worked out again until they
  // stop changing. With 512-byte sectors and 128 others, the first round asks for one table
  // sector; that makes 129 sectors, so the second asks for two, and the third finds that 130 still
  // fit in two.
  for (;;) {
    const std::size_t total = others + layout.fatSectors + layout.difatSectors;
    const std::size_t fat = Ceil(total, perFat);
    // The last slot of each table-of-tables sector holds the link to the next one, hence perFat -
    // 1.
    const std::size_t difat = fat > kHeaderDifat ? Ceil(fat - kHeaderDifat, perFat - 1) : 0;
    if (fat == layout.fatSectors && difat == layout.difatSectors) break;
    layout.fatSectors = fat;
    layout.difatSectors = difat;
  }
  layout.total = others + layout.fatSectors + layout.difatSectors;
  return layout;
}

// The middle child becomes the top and each half a subtree: a, b, c give b with a on its left and
// c on its right. Nothing sorts here, so `children` must already be in the tree's order. `top`
// refers into `entries`, which must not be resized meanwhile.
void LinkRange(std::vector<MadeEntry>& entries, const std::vector<std::uint32_t>& children,
               std::size_t begin, std::size_t end, std::uint32_t& top) {
  if (begin == end) {
    top = MadeEntry::kNone;
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  top = children[middle];
  LinkRange(entries, children, begin, middle, entries[top].left);
  LinkRange(entries, children, middle + 1, end, entries[top].right);
}

}  // namespace

void LinkChildren(std::vector<MadeEntry>& entries, std::uint32_t parent,
                  const std::vector<std::uint32_t>& children, TreeShape shape) {
  if (shape == TreeShape::kBalanced) {
    LinkRange(entries, children, 0, children.size(), entries[parent].child);
    return;
  }
  // The other shape is a list through the right links, as deep as there are children.
  entries[parent].child = children.empty() ? MadeEntry::kNone : children.front();
  for (std::size_t i = 0; i < children.size(); ++i) {
    entries[children[i]].left = MadeEntry::kNone;
    entries[children[i]].right = i + 1 < children.size() ? children[i + 1] : MadeEntry::kNone;
  }
}

// The fixed width makes names sort as their numbers do: 42 gives 0000042. Only the lowest seven
// digits are kept, so 10000000 gives 0000000.
std::u16string NumberedName(const std::u16string& prefix, std::size_t number,
                            const std::u16string& suffix) {
  std::u16string digits(7, u'0');
  for (std::size_t i = digits.size(); i-- > 0 && number != 0; number /= 10)
    digits[i] = static_cast<char16_t>(u'0' + number % 10);
  return prefix + digits + suffix;
}

std::vector<std::uint8_t> MakeCompoundFile(std::vector<MadeEntry> entries, unsigned sectorShift) {
  if (entries.empty() || (sectorShift != 9 && sectorShift != 12))
    throw std::invalid_argument("a compound file needs a root and a sector size of 512 or 4096");
  const std::size_t sectorSize = std::size_t{1} << sectorShift;
  entries[0].name = u"Root Entry";
  entries[0].kind = MadeEntry::kRoot;

  // Small streams first, in the small-stream area; then the rest.
  std::vector<std::uint8_t> miniStream;
  // Storages and empty streams own no sectors and keep this value.
  std::vector<std::uint32_t> starts(entries.size(), kEndOfChain);
  std::vector<std::uint32_t> miniTable;
  std::size_t largeSectors = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const MadeEntry& entry = entries[i];
    if (entry.kind != MadeEntry::kStream || entry.content.empty()) continue;
    if (entry.content.size() < kMiniCutoff) {
      const std::size_t units = Ceil(entry.content.size(), kMiniSector);
      starts[i] = static_cast<std::uint32_t>(miniTable.size());
      miniTable.resize(miniTable.size() + units);
      Chain(miniTable, starts[i], units);
      miniStream.insert(miniStream.end(), entry.content.begin(), entry.content.end());
      // Pads to whole units, so that unit n begins at n * 64. A stream of 100 bytes takes two
      // units, 128 bytes.
      miniStream.resize(miniTable.size() * kMiniSector);
    } else {
      largeSectors += Ceil(entry.content.size(), sectorSize);
    }
  }
  const std::size_t directorySectors = Ceil(entries.size() * 128, sectorSize);
  const std::size_t miniTableSectors = Ceil(miniTable.size() * 4, sectorSize);
  const std::size_t miniStreamSectors = Ceil(miniStream.size(), sectorSize);
  const Layout layout =
      LayoutFor(directorySectors + miniTableSectors + miniStreamSectors + largeSectors, sectorSize);

  // Sectors in order: tables, table-of-tables, directory, small-stream
  // table, small-stream area, large streams.
  std::vector<std::uint32_t> fat(layout.fatSectors * (sectorSize / 4), kFree);
  std::uint32_t next = 0;
  // Hands out the next `count` sectors, so the order of the calls is the order in the file.
  // Sectors are chained for kEndOfChain and otherwise each get `mark`. A count of zero returns
  // kEndOfChain, the start of an empty chain.
  const auto take = [&](std::size_t count, std::uint32_t mark) {
    const std::uint32_t first = next;
    if (mark == kEndOfChain) {
      Chain(fat, first, count);
    } else {
      for (std::size_t i = 0; i < count; ++i) fat[first + i] = mark;
    }
    next += static_cast<std::uint32_t>(count);
    return count == 0 ? kEndOfChain : first;
  };
  const std::uint32_t fatStart = take(layout.fatSectors, kFatSector);
  const std::uint32_t difatStart = take(layout.difatSectors, kDifatSector);
  const std::uint32_t directoryStart = take(directorySectors, kEndOfChain);
  const std::uint32_t miniTableStart = take(miniTableSectors, kEndOfChain);
  const std::uint32_t miniStreamStart = take(miniStreamSectors, kEndOfChain);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const MadeEntry& entry = entries[i];
    // This must be the same test that counted largeSectors, or the sectors taken would not match
    // the layout.
    if (entry.kind == MadeEntry::kStream && entry.content.size() >= kMiniCutoff)
      starts[i] = take(Ceil(entry.content.size(), sectorSize), kEndOfChain);
  }
  // The root's chain is the small-stream area.
  starts[0] = miniStreamStart;

  std::vector<std::uint8_t> file((layout.total + 1) * sectorSize, 0);
  // The header fills a whole sector before sector 0: with 512-byte sectors, sector 2 is at 1536.
  const auto sectorAt = [&](std::uint32_t sector) {
    return (std::size_t{sector} + 1) * sectorSize;
  };

  // Header.
  constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(file.data(), kSignature, sizeof kSignature);
  Put16(file, 0x18, 0x3E);
  Put16(file, 0x1A, sectorShift == 12 ? 4 : 3);
  Put16(file, 0x1C, 0xFFFE);
  Put16(file, 0x1E, static_cast<std::uint16_t>(sectorShift));
  Put16(file, 0x20, 6);
  // Version 3 files, those with 512-byte sectors, keep zero here.
  Put32(file, 0x28, sectorShift == 12 ? static_cast<std::uint32_t>(directorySectors) : 0);
  Put32(file, 0x2C, static_cast<std::uint32_t>(layout.fatSectors));
  Put32(file, 0x30, directoryStart);
  Put32(file, 0x38, kMiniCutoff);
  Put32(file, 0x3C, miniTableStart);
  Put32(file, 0x40, static_cast<std::uint32_t>(miniTableSectors));
  Put32(file, 0x44, difatStart);
  Put32(file, 0x48, static_cast<std::uint32_t>(layout.difatSectors));
  for (std::size_t i = 0; i < kHeaderDifat; ++i)
    Put32(file, 0x4C + 4 * i,
          i < layout.fatSectors ? static_cast<std::uint32_t>(fatStart + i) : kFree);

  // Table-of-tables sectors list the table sectors past the header's 109.
  const std::size_t perDifat = sectorSize / 4 - 1;
  for (std::size_t d = 0; d < layout.difatSectors; ++d) {
    const std::size_t at = sectorAt(difatStart + static_cast<std::uint32_t>(d));
    for (std::size_t i = 0; i < perDifat; ++i) {
      // With 512-byte sectors a table-of-tables sector lists 127, so the second one starts at 109
      // + 127 = 236.
      const std::size_t index = kHeaderDifat + d * perDifat + i;
      Put32(file, at + 4 * i,
            index < layout.fatSectors ? static_cast<std::uint32_t>(fatStart + index) : kFree);
    }
    Put32(
        file, at + 4 * perDifat,
        d + 1 < layout.difatSectors ? difatStart + static_cast<std::uint32_t>(d + 1) : kEndOfChain);
  }
  // The table's sectors are consecutive, so it can be written in one run.
  for (std::size_t i = 0; i < fat.size(); ++i) Put32(file, sectorAt(fatStart) + 4 * i, fat[i]);

  // Directory.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MadeEntry& entry = entries[i];
    const std::size_t at = sectorAt(directoryStart) + i * 128;
    const std::size_t units = std::min<std::size_t>(entry.name.size(), 32);
    for (std::size_t u = 0; u < units; ++u) Put16(file, at + 2 * u, entry.name[u]);
    // The length is in bytes and counts a closing zero: five units give 12.
    Put16(file, at + 0x40, static_cast<std::uint16_t>((units + 1) * 2));
    file[at + 0x42] = entry.kind;
    file[at + 0x43] = 1;  // black
    Put32(file, at + 0x44, entry.left);
    Put32(file, at + 0x48, entry.right);
    Put32(file, at + 0x4C, entry.child);
    // For a small stream this is a unit in the small-stream area, for a large one a sector;
    // readers tell which by the size.
    Put32(file, at + 0x74, starts[i]);
    Put32(file, at + 0x78,
          static_cast<std::uint32_t>(i == 0 ? miniStream.size() : entry.content.size()));
  }
  // Unused slots need explicit empty links, since a zero would point at entry 0, the root.
  for (std::size_t i = entries.size(); i < directorySectors * (sectorSize / 128); ++i) {
    const std::size_t at = sectorAt(directoryStart) + i * 128;
    Put32(file, at + 0x44, MadeEntry::kNone);
    Put32(file, at + 0x48, MadeEntry::kNone);
    Put32(file, at + 0x4C, MadeEntry::kNone);
  }

  // Small-stream table and area, then the large streams.
  for (std::size_t i = 0; i < miniTableSectors * (sectorSize / 4); ++i)
    Put32(file, sectorAt(miniTableStart) + 4 * i, i < miniTable.size() ? miniTable[i] : kFree);
  // With no small streams miniStreamStart is kEndOfChain, and its offset would lie far outside the
  // file.
  if (!miniStream.empty())
    std::memcpy(&file[sectorAt(miniStreamStart)], miniStream.data(), miniStream.size());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const MadeEntry& entry = entries[i];
    if (entry.kind == MadeEntry::kStream && entry.content.size() >= kMiniCutoff)
      std::memcpy(&file[sectorAt(starts[i])], entry.content.data(), entry.content.size());
  }
  return file;
}
