// A process-wide lock without a name, recursive for its owning thread like a
// Win32 mutex, and the scoped guard that holds it.
#pragma once

#include <memory>

namespace platform {

class ProcessMutex {
 public:
  ProcessMutex();
  ~ProcessMutex();
  ProcessMutex(const ProcessMutex&) = delete;
  ProcessMutex& operator=(const ProcessMutex&) = delete;

  // Waits without time-out.
  void Lock();
  void Unlock();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class MutexLock {
 public:
  explicit MutexLock(ProcessMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  ProcessMutex& mutex_;
};

}  // namespace platform
