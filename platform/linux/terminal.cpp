#include "platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/unique.h"

namespace platform {
namespace {

class TerminalFile {
 public:
  TerminalFile() : fd_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  int Fd() const { return fd_.Get(); }

  void Write(const char* text) const {
    std::size_t left = std::strlen(text);
    while (left > 0) {
      const ssize_t written = write(fd_.Get(), text, left);
      if (written <= 0) return;
      text += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  UniqueFd fd_;
};

// Turns echo off for its lifetime and restores the settings it found.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd), active_(tcgetattr(fd, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_;
};

}  // namespace

bool ReadHiddenLine(const char* prompt, std::string& line) {
  const TerminalFile terminal;
  if (terminal.Fd() < 0) return false;
  line.clear();
  terminal.Write(prompt);
  bool ended = false;
  {
    const EchoOff echoOff(terminal.Fd());
    if (!echoOff.Active()) return false;
    char c = 0;
    for (;;) {
      const ssize_t got = read(terminal.Fd(), &c, 1);
      if (got <= 0) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  terminal.Write("\n");
  return !ended || !line.empty();
}

void TellTerminal(const char* text) {
  const TerminalFile terminal;
  if (terminal.Fd() < 0) return;
  terminal.Write(text);
  terminal.Write("\n");
}

void MakeStandardOutputBinary() {}

bool IsTerminal(std::FILE* file) { return file != nullptr && isatty(fileno(file)) == 1; }

}  // namespace platform
