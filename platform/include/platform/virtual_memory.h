// Address space that is reserved in one block and committed page by page.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The system page size, in bytes.
std::uint32_t PageSize();

// Reserves `bytes` of inaccessible address space; null when none is left.
void* ReserveAddressSpace(std::size_t bytes);

// Makes [at, at + bytes) of a reservation readable and writable. Pages that
// are committed already keep their content; new pages read as zero.
bool CommitPages(void* at, std::size_t bytes);

// Returns the memory of [at, at + bytes) to the system and makes the range
// inaccessible again; the address space stays reserved.
bool DecommitPages(void* at, std::size_t bytes);

// Gives back a whole reservation of `reservedBytes` starting at `base`.
void ReleaseAddressSpace(void* base, std::size_t reservedBytes);

// Moves a reservation of `reservedBytes` at `base`, whose first
// `committedBytes` are committed and whose first `contentBytes` are in use, to
// a new reservation of `newReservedBytes` with the same pages committed, and
// gives the old reservation back. Returns the new base; null, with the old
// reservation untouched, when the new one cannot be had. Where the system can
// remap pages, the content is not copied.
void* MoveToLargerReservation(void* base, std::size_t reservedBytes, std::size_t committedBytes,
                              std::size_t contentBytes, std::size_t newReservedBytes);

}  // namespace platform
