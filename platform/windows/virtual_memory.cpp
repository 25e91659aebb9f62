/*
 * Reserves address space first and backs it with memory page by page as needed, so a buffer can
 * grow without moving until its reservation is used up. Only then is it copied into a larger one.
 */
#include "platform/virtual_memory.h"

#include <cstring>

#include "platform/com.h"

namespace platform {

std::uint32_t PageSize() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwPageSize;
}

void* ReserveAddressSpace(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool CommitPages(void* at, std::size_t bytes) {
  return bytes == 0 || VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

bool DecommitPages(void* at, std::size_t bytes) {
  // Zero must not reach VirtualFree: with the base address, it would decommit the whole region.
  return bytes == 0 || VirtualFree(at, bytes, MEM_DECOMMIT) != 0;
}

void ReleaseAddressSpace(void* base, std::size_t reservedBytes) {
  // MEM_RELEASE demands a size of 0 and frees the entire reservation.
  if (base != nullptr && reservedBytes != 0) VirtualFree(base, 0, MEM_RELEASE);
}

void* MoveToLargerReservation(void* base, std::size_t reservedBytes, std::size_t committedBytes,
                              std::size_t contentBytes, std::size_t newReservedBytes) {
  void* region = ReserveAddressSpace(newReservedBytes);
  if (region == nullptr) return nullptr;
  if (!CommitPages(region, committedBytes)) {
    ReleaseAddressSpace(region, newReservedBytes);
    return nullptr;
  }
  if (contentBytes != 0) std::memcpy(region, base, contentBytes);
  // The old region goes last, so any failure above leaves it intact for the caller.
  ReleaseAddressSpace(base, reservedBytes);
  return region;
}

}  // namespace platform
