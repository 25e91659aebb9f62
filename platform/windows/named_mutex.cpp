#include "platform/named_mutex.h"

#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/unique.h"
#include "system_path.h"

namespace platform {
namespace {

// A path that starts with a separator, or with a drive and a separator,
// names its folder itself; any other ("guide.amb", "c:guide.amb") is found
// from a current folder of this process, which another process does not
// share.
bool DependsOnCurrentFolder(std::u16string_view path) {
  const bool fromRoot = !path.empty() && path.front() == u'\\';
  const bool fromDrive = path.size() >= 3 && path[1] == u':' && path[2] == u'\\';
  return !path.empty() && !fromRoot && !fromDrive;
}

// `path` as the system completes it from the current folder; as it is when
// the system cannot.
std::u16string FullPathOf(const std::u16string& path) {
  const DWORD needed = GetFullPathNameW(AsWide(path.c_str()), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::u16string full(needed, u'\0');
  const DWORD written =
      GetFullPathNameW(AsWide(path.c_str()), needed, AsWide(full.data()), nullptr);
  if (written == 0 || written >= needed) return path;
  full.resize(written);
  return full;
}

// Characters that the code page cannot hold become its default character,
// as every earlier build's name had them.
std::string AnsiOf(const std::u16string& text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  std::string ansi(static_cast<std::size_t>(NarrowFromWide(text.data(), length, nullptr, 0)), '\0');
  const int written =
      NarrowFromWide(text.data(), length, ansi.data(), static_cast<int>(ansi.size()));
  ansi.resize(static_cast<std::size_t>(written));
  return ansi;
}

}  // namespace

std::string FileLockName(std::string_view path) {
  std::u16string systemPath = SystemPathOf(path);
  if (DependsOnCurrentFolder(systemPath)) systemPath = FullPathOf(systemPath);
  std::string name = AnsiOf(systemPath);
  for (char& c : name) {
    c = AsciiUpper(c);
    if (c == '\\') c = '/';
  }
  return name;
}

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
