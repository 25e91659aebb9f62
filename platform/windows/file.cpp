/*
 * Looks up files by name and reads them through a handle opened for shared reading.
 * OpenForSharedRead stores the handle and name only once the opened object has proved to be a disk
 * file, and the other methods take the presence of that handle as the sign of an open file.
 */
#include "platform/file.h"

#include <string>
#include <utility>

#include "platform/unique.h"
#include "system_path.h"

namespace platform {
namespace {

// Only a file on a disk is read: a device (NUL, COM1, CON) or a pipe has no
// end that the size promises.
FileOpenResult KindOfOpened(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return FileOpenResult::kNotAFile;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return FileOpenResult::kFailed;
  }
  return FileOpenResult::kOpened;
}

}  // namespace

// Searches the directory instead of opening the file, so a folder counts too, and a file locked by
// another process is still found.
bool FileExists(const char* path) {
  if (path == nullptr) return false;
  WIN32_FIND_DATAW found;
  const UniqueFindHandle search(FindFirstFileW(AsWide(SystemPathOf(path).c_str()), &found));
  return static_cast<bool>(search);
}

struct FileHandle::State {
  UniqueHandle handle;
  std::string fileName;
};

FileHandle::FileHandle() : state_(std::make_unique<State>()) {}
FileHandle::~FileHandle() = default;

FileOpenResult FileHandle::OpenForSharedRead(const char* name) {
  // Closing first means that a failed open leaves nothing open, not the previous file.
  Close();
  if (name == nullptr) return FileOpenResult::kFailed;
  UniqueHandle handle(CreateFileW(AsWide(SystemPathOf(name).c_str()), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return FileOpenResult::kFailed;
  const FileOpenResult result = KindOfOpened(handle.Get());
  if (result != FileOpenResult::kOpened) return result;
  state_->fileName = name;
  state_->handle = std::move(handle);
  return result;
}

void FileHandle::Close() { *state_ = State{}; }

bool FileHandle::IsOpen() const { return static_cast<bool>(state_->handle); }

// The pointer is good only until the next Close or OpenForSharedRead, which replace the state.
const char* FileHandle::FileName() const { return IsOpen() ? state_->fileName.c_str() : nullptr; }

std::optional<std::uint64_t> FileHandle::Size() const {
  LARGE_INTEGER size;
  if (!IsOpen() || !GetFileSizeEx(state_->handle.Get(), &size) || size.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

// At the end of the file this returns true with `*delivered` at 0, so callers must look at the
// count as well.
bool FileHandle::Read(void* buffer, DWORD count, DWORD* delivered) {
  if (delivered == nullptr) return false;
  *delivered = 0;
  if (!IsOpen()) return false;
  return ReadFile(state_->handle.Get(), buffer, count, delivered, nullptr) != FALSE;
}

}  // namespace platform
