// What a memory stream may be given so that the pages it commits count
// against a bound the host sets: each commit is charged first and may be
// refused, and every page the stream gives back is released. A stream given
// none commits as long as the system lets it.
#pragma once

#include <cstdint>

class MemoryAccount {
 public:
  virtual ~MemoryAccount() = default;

  // Takes `bytes` more from the account; false, with nothing taken, when
  // they cannot be had. Called by the thread that writes the stream.
  virtual bool TryCharge(std::uint64_t bytes) = 0;
  // Gives back `bytes` taken before. Called by whichever thread lets the
  // stream's memory go.
  virtual void Release(std::uint64_t bytes) noexcept = 0;
};
