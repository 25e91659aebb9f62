#include "platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace platform {

std::uint32_t PageSize() { return static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)); }

// Linux gives memory to an anonymous mapping only when a page is first
// touched, so a reservation is mapped readable and writable from the start
// (without charging it against the commit limit) and committing costs no
// system call: a stream that grows by small writes would otherwise make one
// mprotect call for every page.
void* ReserveAddressSpace(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

bool CommitPages(void*, std::size_t) { return true; }

bool DecommitPages(void* at, std::size_t bytes) {
  // MADV_DONTNEED drops the pages of a private anonymous mapping, so they read
  // as zeros when used again, as decommitted pages do on Windows.
  return bytes == 0 || madvise(at, bytes, MADV_DONTNEED) == 0;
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
  // Remapping moves the committed pages onto the new reservation without
  // touching the bytes. The old prefix is then no longer ours (another thread
  // may map there at once), so only the old reservation's tail is given back.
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
