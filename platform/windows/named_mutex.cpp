#include "platform/named_mutex.h"

#include "platform/com.h"
#include "platform/unique.h"

namespace platform {
struct NamedMutex::State {
  UniqueHandle handle;
};

NamedMutex::NamedMutex(const char* name) : state_(std::make_unique<State>()) {
  // A null name would make a mutex of this process only, which is not what
  // the name promises; it makes no lock, as on native builds.
  if (name != nullptr) state_->handle.Reset(CreateMutexA(nullptr, FALSE, name));
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::IsValid() const { return static_cast<bool>(state_->handle); }

void NamedMutex::Lock() {
  // WAIT_ABANDONED also gives us the mutex: its holder died, and what it
  // guarded is opened afresh by every holder anyway.
  if (IsValid()) WaitForSingleObject(state_->handle.Get(), INFINITE);
}

void NamedMutex::Unlock() {
  // A thread that does not hold the mutex is refused by ReleaseMutex itself.
  if (IsValid()) ReleaseMutex(state_->handle.Get());
}

}  // namespace platform
