#include "platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform {

std::uint32_t PageSize() { return static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)); }

void* ReserveAddressSpace(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

bool CommitPages(void* at, std::size_t bytes) {
  return bytes == 0 || mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool DecommitPages(void* at, std::size_t bytes) {
  if (bytes == 0) return true;
  // MADV_DONTNEED drops the pages of a private anonymous mapping, so a later
  // commit sees zeros, as on Windows.
  return madvise(at, bytes, MADV_DONTNEED) == 0 && mprotect(at, bytes, PROT_NONE) == 0;
}

void ReleaseAddressSpace(void* base, std::size_t reservedBytes) {
  if (base != nullptr && reservedBytes != 0) munmap(base, reservedBytes);
}

void* MoveToLargerReservation(void* base, std::size_t reservedBytes, std::size_t committedBytes,
                              std::size_t contentBytes, std::size_t newReservedBytes) {
  void* region = ReserveAddressSpace(newReservedBytes);
  if (region == nullptr) return nullptr;
  if (base == nullptr || committedBytes == 0) {
    ReleaseAddressSpace(base, reservedBytes);
    return region;
  }
  // The committed prefix is one mapping of its own: remapping moves its pages
  // onto the new reservation without touching the bytes. The old prefix is
  // then no longer ours (another thread may map there at once), so only the
  // old reservation's tail is given back.
  auto* oldBase = static_cast<std::uint8_t*>(base);
  if (mremap(base, committedBytes, committedBytes, MREMAP_MAYMOVE | MREMAP_FIXED, region) !=
      MAP_FAILED) {
    if (reservedBytes > committedBytes)
      munmap(oldBase + committedBytes, reservedBytes - committedBytes);
    return region;
  }
  if (!CommitPages(region, committedBytes)) {
    ReleaseAddressSpace(region, newReservedBytes);
    return nullptr;
  }
  std::memcpy(region, base, contentBytes);
  ReleaseAddressSpace(base, reservedBytes);
  return region;
}

}  // namespace platform
