#include "platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// A request makes several short-lived streams of a few pages. Their blocks
// come from the heap, which hands memory out again without a system call or a
// page fault; larger blocks are mappings of their own.
constexpr std::size_t kHeapLimit = 128 * 1024;

bool OnHeap(std::size_t reservedBytes) { return reservedBytes <= kHeapLimit; }

// Linux gives memory to an anonymous mapping only when a page is first
// touched, so a mapping is readable and writable from the start (and not
// charged against the commit limit): committing then costs no system call,
// where a stream that grows by small writes would otherwise make one mprotect
// call for every page.
void* MapAnonymous(std::size_t bytes) {
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

std::uint32_t PageSize() { return static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE)); }

void* ReserveAddressSpace(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  // Zeroed, as fresh pages are: no byte of an earlier request shows through.
  return OnHeap(bytes) ? std::calloc(1, bytes) : MapAnonymous(bytes);
}

bool CommitPages(void*, std::size_t) { return true; }

bool DecommitPages(void* at, std::size_t bytes) {
  if (bytes == 0) return true;
  // Pages read as zeros when used again, as decommitted pages do on Windows. A
  // range this large lies in a mapping, whose pages MADV_DONTNEED gives back.
  if (bytes <= kHeapLimit) {
    std::memset(at, 0, bytes);
    return true;
  }
  return madvise(at, bytes, MADV_DONTNEED) == 0;
}

void ReleaseAddressSpace(void* base, std::size_t reservedBytes) {
  if (base == nullptr || reservedBytes == 0) return;
  if (OnHeap(reservedBytes)) {
    std::free(base);
  } else {
    munmap(base, reservedBytes);
  }
}

void* MoveToLargerReservation(void* base, std::size_t reservedBytes, std::size_t,
                              std::size_t contentBytes, std::size_t newReservedBytes) {
  if (base != nullptr && !OnHeap(reservedBytes)) {
    // The kernel moves (or extends) the whole mapping in one step without
    // copying a byte; the new tail reads as zeros.
    void* moved = mremap(base, reservedBytes, newReservedBytes, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
  }
  void* region = ReserveAddressSpace(newReservedBytes);
  if (region == nullptr) return nullptr;
  if (contentBytes != 0) std::memcpy(region, base, contentBytes);
  ReleaseAddressSpace(base, reservedBytes);
  return region;
}

}  // namespace platform
