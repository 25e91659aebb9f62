// How many reasons there are not to unload the binary that holds the protocol
// object: protocol objects that exist and, in the DLL, clients holding the
// class object and LockServer calls. Objects of any apartment change it, so it
// changes only atomically.
#pragma once

#include <atomic>

#include "platform/com.h"

class ModuleLock {
 public:
  constexpr ModuleLock() = default;
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;

  void Lock() { count.fetch_add(1); }
  void Unlock() { count.fetch_sub(1); }
  LONG Count() const { return count.load(); }

 private:
  std::atomic<LONG> count{0};
};

// Constant-initialised, so it exists before any other global of the binary
// and reads 0 until the first object is made.
extern ModuleLock moduleLock;
