#include "tools/ambrel/interrupt.h"

namespace {

volatile std::sig_atomic_t caught = 0;

using Handler = void (*)(int);
Handler previousInterrupt = SIG_DFL;
Handler previousTerminate = SIG_DFL;

extern "C" void Catch(int signal) { caught = signal; }

// A signal the process was started ignoring (SIGINT of a job started in the
// background) stays ignored.
Handler CatchUnlessIgnored(int signal) {
  const Handler previous = std::signal(signal, Catch);
  if (previous == SIG_IGN) std::signal(signal, SIG_IGN);
  return previous;
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
  caught = 0;
  previousInterrupt = CatchUnlessIgnored(SIGINT);
  previousTerminate = CatchUnlessIgnored(SIGTERM);
}

InterruptCatcher::~InterruptCatcher() {
  std::signal(SIGINT, previousInterrupt == SIG_ERR ? SIG_DFL : previousInterrupt);
  std::signal(SIGTERM, previousTerminate == SIG_ERR ? SIG_DFL : previousTerminate);
}

const volatile std::sig_atomic_t* InterruptCatcher::Flag() const { return &caught; }
