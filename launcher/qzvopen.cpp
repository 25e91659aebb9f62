// qzvopen: starts the web browser on the "x-qzv" URL of one file, named on the
// command line or picked in the open-file dialog. It has no window of its own,
// waits for nothing and always ends with exit code 0.
#include <windows.h>
// commdlg.h needs the types of windows.h.
#include <commdlg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "launcher/launch_command.h"

namespace {

// The dialog record in its layout without the members added for Windows 2000,
// so that every version of the dialog accepts it: 76 bytes on 32-bit Windows,
// 136 with 64-bit pointers.
constexpr DWORD kDialogRecordBytes =
    offsetof(OPENFILENAMEA, lpTemplateName) + sizeof(OPENFILENAMEA::lpTemplateName);
static_assert(kDialogRecordBytes == (sizeof(void*) == 8 ? 136 : 76),
              "the dialog record must have its Windows NT 4 layout");
static_assert((OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR) == 4104);

// One filter pair, then the closing empty string (the literal's own zero).
constexpr char kDialogFilter[] =
    "QZV Files (*.qzv;*.amb;*.htm;*.html;*.asp)\0*.qzv;*.amb;*.htm;*.html;*.asp\0";
constexpr char kDialogTitle[] = "Open a file using QZV Protocol";

constexpr char kBrowserKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr char kNoBrowserMessage[] = "Could not find Internet Explore path from Registry";

struct RegistryKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueRegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyCloser>;

using BrowserPathBuffer = std::array<char, launcher::kBrowserPathBytes>;

// The user's choice in the open-file dialog, or nothing when the dialog was
// cancelled or failed.
std::optional<std::string> AskForFile() {
  std::array<char, MAX_PATH> file{};
  OPENFILENAMEA dialog{};
  dialog.lStructSize = kDialogRecordBytes;
  dialog.lpstrFilter = kDialogFilter;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrTitle = kDialogTitle;
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameA(&dialog)) {
    // Cancelling and failing end alike: with no window of its own the
    // launcher has nowhere to report why the dialog failed.
    CommDlgExtendedError();
    return std::nullopt;
  }
  return std::string(file.data());
}

UniqueRegistryKey OpenBrowserKey() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBrowserKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return UniqueRegistryKey(key);
}

// The text of a string value as read, up to its first zero: a stored value
// need not carry its terminator.
std::string TextOf(const BrowserPathBuffer& buffer, DWORD bytes) {
  const std::string_view stored(buffer.data(), std::min<std::size_t>(bytes, buffer.size()));
  return std::string(stored.substr(0, stored.find('\0')));
}

enum class BrowserPathResult { kFound, kUnreadable, kTooLong };

// Expands the environment-variable references of the browser path in place. An
// expansion that overflows the scratch buffer is too long; one that fills it
// is left for the command builder, which refuses a path its buffer cannot hold.
BrowserPathResult ExpandBrowserPath(std::string& path) {
  std::array<char, launcher::kBrowserPathBytes + 1> scratch{};
  const DWORD needed =
      ExpandEnvironmentStringsA(path.c_str(), scratch.data(), static_cast<DWORD>(scratch.size()));
  if (needed == 0) return BrowserPathResult::kUnreadable;
  if (needed > scratch.size()) return BrowserPathResult::kTooLong;
  scratch.back() = '\0';
  path = scratch.data();
  return BrowserPathResult::kFound;
}

// Reads the key's default value: a plain string as stored, an expandable one
// expanded. A value that is missing, longer than the buffer or not a string is
// unreadable.
BrowserPathResult ReadBrowserPath(HKEY key, std::string& path) {
  BrowserPathBuffer buffer{};
  DWORD type = REG_NONE;
  DWORD bytes = static_cast<DWORD>(buffer.size());
  if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                       &bytes) != ERROR_SUCCESS) {
    return BrowserPathResult::kUnreadable;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return BrowserPathResult::kUnreadable;
  path = TextOf(buffer, bytes);
  return type == REG_EXPAND_SZ ? ExpandBrowserPath(path) : BrowserPathResult::kFound;
}

// A beep, then a message box with the system's default caption.
void ShowProblem(const char* text) {
  MessageBeep(MB_OK);
  MessageBoxA(GetFocus(), text, nullptr, MB_OK);
}

void ReportRefusal(launcher::Refusal reason) {
  ShowProblem(std::string(launcher::RefusalMessage(reason)).c_str());
}

void StartBrowser(const std::string& browserPath, const std::string& fileText) {
  const std::variant<std::string, launcher::Refusal> command =
      launcher::BuildLaunchCommand(browserPath, fileText);
  if (const auto* reason = std::get_if<launcher::Refusal>(&command)) {
    ReportRefusal(*reason);
    return;
  }
  // Whether the browser came up is not the launcher's business: it has
  // nothing left to do either way.
  WinExec(std::get<std::string>(command).c_str(), SW_SHOWNORMAL);
}

void Launch(const char* commandLine) {
  std::optional<std::string> fileText;
  if (commandLine != nullptr && *commandLine != '\0') {
    fileText = commandLine;
  } else {
    fileText = AskForFile();
  }
  if (!fileText) return;

  const UniqueRegistryKey key = OpenBrowserKey();
  if (!key) {
    ShowProblem(kNoBrowserMessage);
    return;
  }
  std::string browserPath;
  switch (ReadBrowserPath(key.get(), browserPath)) {
    case BrowserPathResult::kFound:
      StartBrowser(browserPath, *fileText);
      return;
    case BrowserPathResult::kTooLong:
      ReportRefusal(launcher::Refusal::kBrowserPathTooLong);
      return;
    case BrowserPathResult::kUnreadable:
      return;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  Launch(commandLine);
  return 0;
}
