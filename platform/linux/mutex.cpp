/*
 * Lets the holding thread lock again; the mutex frees after equally many unlocks.
 */
#include "platform/mutex.h"

#include <mutex>

namespace platform {

struct ProcessMutex::State {
  std::recursive_mutex mutex;
};

ProcessMutex::ProcessMutex() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, so it can be deleted.
ProcessMutex::~ProcessMutex() = default;

void ProcessMutex::Lock() { state_->mutex.lock(); }
void ProcessMutex::Unlock() { state_->mutex.unlock(); }

}  // namespace platform
