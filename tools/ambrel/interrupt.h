// Ctrl-C (SIGINT) and SIGTERM while a command writes: caught, so that the
// command stops at its next safe point, removes what it made and leaves its
// target as it was, and ends with the status a shell gives a process the
// signal stopped (128 + the signal: 130, 143).
#pragma once

#include <csignal>

class InterruptCatcher {
 public:
  // Catches the signals from now on; the handlers before are put back when
  // it goes.
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  // The signal that came, or 0; set from the handler, read between steps.
  const volatile std::sig_atomic_t* Flag() const;
  bool Interrupted() const { return *Flag() != 0; }
  // The exit status that says which signal stopped the command.
  int ExitStatus() const { return 128 + static_cast<int>(*Flag()); }
};
