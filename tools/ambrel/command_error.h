// The one way a command gives up: thrown anywhere below a command's Run
// function, caught once in main, which writes "ambrel CMD: MESSAGE" on
// standard error and exits with the status the error carries.
#pragma once

#include <stdexcept>
#include <string>

class CommandError : public std::runtime_error {
 public:
  // `status` is the exit status: 1 for a refused command line or a failed
  // step, 128 + the signal for an interrupted one.
  explicit CommandError(const std::string& message, int status = 1)
      : std::runtime_error(message), status_(status) {}

  int Status() const { return status_; }

 private:
  int status_;
};
