// What the module knows of itself: how many reasons there are not to unload
// it (live objects, clients holding the class object, LockServer calls).
#pragma once

#include <atomic>

#include "platform/com.h"

class ServerModule {
 public:
  void Lock() { ++lockCount; }
  void Unlock() { --lockCount; }
  LONG LockCount() const { return lockCount.load(); }

 private:
  // Changed from any thread, so only atomically.
  std::atomic<LONG> lockCount{0};
};

extern ServerModule serverModule;
