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
  return bytes == 0 || VirtualFree(at, bytes, MEM_DECOMMIT) != 0;
}

void ReleaseAddressSpace(void* base, std::size_t reservedBytes) {
  if (base != nullptr && reservedBytes != 0) VirtualFree(base, 0, MEM_RELEASE);
}

void MoveCommittedPages(void* from, std::size_t, std::size_t contentBytes, void* to) {
  std::memcpy(to, from, contentBytes);
}

}  // namespace platform
