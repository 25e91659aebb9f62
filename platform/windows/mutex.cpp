#include "platform/mutex.h"

#include "platform/com.h"
#include "platform/unique.h"

namespace platform {

struct ProcessMutex::State {
  UniqueHandle handle{CreateMutexA(nullptr, FALSE, nullptr)};
};

ProcessMutex::ProcessMutex() : state_(std::make_unique<State>()) {}
ProcessMutex::~ProcessMutex() = default;

void ProcessMutex::Lock() { WaitForSingleObject(state_->handle.Get(), INFINITE); }
void ProcessMutex::Unlock() { ReleaseMutex(state_->handle.Get()); }

}  // namespace platform
