#include "platform/mutex.h"

#include "platform/com.h"

namespace platform {

struct ProcessMutex::State {
  HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
  ~State() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

ProcessMutex::ProcessMutex() : state_(std::make_unique<State>()) {}
ProcessMutex::~ProcessMutex() = default;

void ProcessMutex::Lock() { WaitForSingleObject(state_->handle, INFINITE); }
void ProcessMutex::Unlock() { ReleaseMutex(state_->handle); }

}  // namespace platform
