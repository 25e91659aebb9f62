// Compound files made byte by byte, in shapes that the package writer never
// makes: directories whose trees are long chains or deeply nested, names the
// writer refuses, links chosen by the caller. Streams below 4096 bytes go to
// the small-stream area, as the format asks; the allocation table grows its
// table-of-tables sectors when it needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MadeEntry {
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // kUnused: an entry that the directory marks free; the maker gives it no
  // content, but keeps its name and links.
  enum Kind : std::uint8_t { kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5 };

  std::u16string name;  // stored as it is, up to 32 units
  Kind kind = kStream;
  std::uint32_t left = kNone;
  std::uint32_t right = kNone;
  std::uint32_t child = kNone;
  std::vector<std::uint8_t> content = {};  // a stream's
};

// The file for `entries`, entry 0 being the root (its name and kind are set
// here). `sectorShift` is 9 (512-byte sectors) or 12 (4096-byte sectors).
std::vector<std::uint8_t> MakeCompoundFile(std::vector<MadeEntry> entries,
                                           unsigned sectorShift = 9);

// Links `children` (ids of entries, in the directory's name order) under
// `parent` as one tree: balanced, or as a chain of right siblings.
enum class TreeShape { kBalanced, kChain };
void LinkChildren(std::vector<MadeEntry>& entries, std::uint32_t parent,
                  const std::vector<std::uint32_t>& children, TreeShape shape);

// Names that sort in the directory's order as they sort as text: a prefix
// and a fixed number of digits.
std::u16string NumberedName(const std::u16string& prefix, std::size_t number,
                            const std::u16string& suffix = u"");
