// A lock with a name, shared by every thread and process that uses the same
// name, recursive for the thread that holds it as a Win32 mutex is. A holder
// that dies without unlocking leaves the lock free, not held.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The name of the lock that guards the file at `path` (UTF-8, '/' between
// names; a backslash counts as a separator too), as NamedMutex takes it: ASCII
// letters upper-cased and every separator a '/', so that every spelling the
// file system treats alike meets one lock. On Windows a path that depends on
// the current folder is first completed by the system, so that a process
// that names the file relatively meets one that names it in full; the name
// is in the ANSI code page, byte for byte as earlier builds made it from the
// same full path, so that their processes meet the same lock.
std::string FileLockName(std::string_view path);

class NamedMutex {
 public:
  // Creates the lock, or opens it when it exists (CreateMutexA, not initially
  // owned). The name is any text and is compared with its letter case; it
  // never becomes a path. A null name makes no lock.
  explicit NamedMutex(const char* name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when the lock could not be made; Lock and Unlock then return at once.
  bool IsValid() const;
  // Waits without time-out. Every object of the same name is the same lock,
  // so a thread that holds it through one object is let in again through any
  // other; each Lock needs its Unlock.
  void Lock();
  // Does nothing for a thread that does not hold the lock.
  void Unlock();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
