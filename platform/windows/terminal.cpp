#include "platform/terminal.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>

#include "platform/com.h"
#include "platform/unique.h"

namespace platform {
namespace {

class ConsoleHandle {
 public:
  explicit ConsoleHandle(const char* name)
      : handle_(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr)) {}
  bool Valid() const { return static_cast<bool>(handle_); }
  HANDLE Get() const { return handle_.Get(); }

  void Write(const char* text) const {
    DWORD written = 0;
    WriteConsoleA(handle_.Get(), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
  }

 private:
  UniqueHandle handle_;
};

class EchoOff {
 public:
  explicit EchoOff(HANDLE input) : input_(input), active_(GetConsoleMode(input, &saved_) != 0) {
    if (active_) {
      active_ = SetConsoleMode(input, (saved_ | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT) != 0;
    }
  }
  ~EchoOff() {
    if (active_) SetConsoleMode(input_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_;
};

}  // namespace

bool ReadHiddenLine(const char* prompt, std::string& line) {
  const ConsoleHandle input("CONIN$");
  const ConsoleHandle output("CONOUT$");
  if (!input.Valid() || !output.Valid()) return false;
  line.clear();
  output.Write(prompt);
  bool ended = false;
  {
    const EchoOff echoOff(input.Get());
    if (!echoOff.Active()) return false;
    for (;;) {
      char c = 0;
      DWORD got = 0;
      if (!ReadConsoleA(input.Get(), &c, 1, &got, nullptr) || got == 0) {
        ended = true;
        break;
      }
      if (c == '\r') continue;
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  output.Write("\r\n");
  return !ended || !line.empty();
}

void TellTerminal(const char* text) {
  const ConsoleHandle output("CONOUT$");
  if (!output.Valid()) return;
  output.Write(text);
  output.Write("\r\n");
}

void MakeStandardOutputBinary() { _setmode(_fileno(stdout), _O_BINARY); }

bool IsTerminal(std::FILE* file) {
  if (file == nullptr) return false;
  // _isatty also says yes for NUL and other character devices; only a
  // console has a console mode.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace platform
