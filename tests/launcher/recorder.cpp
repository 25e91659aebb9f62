// Stands in for the browser in the launcher's end-to-end tests: writes the
// command line it was started with, and the show command it was given, to the
// file that AMBREL_RECORD_FILE names. The record is written under another name
// and then renamed, so that a reader never sees half of it.
#include <windows.h>

#include <array>
#include <memory>
#include <string>

namespace {

struct FileCloser {
  void operator()(HANDLE file) const { CloseHandle(file); }
};

bool WriteWholeFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, FileCloser> owner(file);
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

// The show command as the starter asked for it, or -1 when it asked for none.
int ShowCommand() {
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  GetStartupInfoA(&startup);
  return (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : -1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::array<char, MAX_PATH> recordPath{};
  const DWORD length =
      GetEnvironmentVariableA("AMBREL_RECORD_FILE", recordPath.data(), recordPath.size());
  if (length == 0 || length >= recordPath.size()) return 2;

  const std::string finalPath(recordPath.data());
  const std::string partPath = finalPath + ".part";
  const std::string record = std::to_string(ShowCommand()) + "\n" + std::string(GetCommandLineA());
  if (!WriteWholeFile(partPath, record)) return 3;
  if (!MoveFileExA(partPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
