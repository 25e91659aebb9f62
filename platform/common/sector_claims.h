// Which chain holds each sector (or small sector) of a compound file, as far
// as chains have been walked. In a sound file every sector belongs to one
// chain at one place; a sector that a second chain reaches, or that its own
// chain reaches again further on (a loop), is damage. Claims are made only
// for the sectors walked, so a lookup pays for what it reads, not for the
// whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace platform {

class SectorClaims {
  static constexpr unsigned kChunkShift = 12;

 public:
  // Who walks a chain: one of the file's own structures, or the stream of a
  // directory entry (StreamOwner).
  enum Owner : std::uint32_t {
    kUnclaimed = 0,
    kDirectory = 1,
    kAllocationTable = 2,
    kTableOfTables = 3,
    kSmallTable = 4,
    kSmallStreamArea = 5,
    kFirstStream = 8,
  };
  static std::uint32_t StreamOwner(std::uint32_t entry) { return kFirstStream + entry; }

  // A sector that `owner` reaches for the first time: true, and claimed,
  // when no chain holds it yet.
  bool ClaimNew(std::uint32_t sector, std::uint32_t owner) {
    std::uint32_t& claim = At(sector);
    if (claim != kUnclaimed) return false;
    claim = owner;
    return true;
  }
  // A sector that `owner` reaches again where it reached it before.
  bool IsHeldBy(std::uint32_t sector, std::uint32_t owner) { return At(sector) == owner; }
  // Takes back the claim of a step that could not be completed (its memory
  // was refused), so that the step may be made again.
  void Unclaim(std::uint32_t sector) { At(sector) = kUnclaimed; }

  // What a claim can add to HeldBytes: one chunk more.
  static constexpr std::size_t kGrowthBytes = (std::size_t{4} << kChunkShift) + 64;
  // The memory the claims hold, their index's nodes included.
  std::size_t HeldBytes() const {
    return chunks_.size() * kGrowthBytes + chunks_.bucket_count() * sizeof(void*);
  }

 private:
  std::uint32_t& At(std::uint32_t sector) {
    const std::uint32_t chunk = sector >> kChunkShift;
    if (last_ == nullptr || lastChunk_ != chunk) {
      auto& held = chunks_[chunk];
      if (!held) held = std::make_unique<std::uint32_t[]>(std::size_t{1} << kChunkShift);
      last_ = held.get();
      lastChunk_ = chunk;
    }
    return last_[sector & ((1u << kChunkShift) - 1)];
  }

  std::unordered_map<std::uint32_t, std::unique_ptr<std::uint32_t[]>> chunks_;
  std::uint32_t lastChunk_ = 0;
  std::uint32_t* last_ = nullptr;
};

}  // namespace platform
