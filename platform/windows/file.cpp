#include "platform/file.h"

#include <string>
#include <utility>

namespace platform {
namespace {

struct FindCloser {
  void operator()(HANDLE search) const { FindClose(search); }
};
using UniqueSearch = std::unique_ptr<void, FindCloser>;

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// CreateFileA reports failure with INVALID_HANDLE_VALUE; null is refused too
// so that an owner never holds a handle that is not one.
UniqueHandle OwnedHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return UniqueHandle{};
  return UniqueHandle{handle};
}

}  // namespace

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  WIN32_FIND_DATAA found;
  const HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  UniqueSearch closeOnReturn{search};
  return true;
}

struct FileHandle::State {
  UniqueHandle handle;
  std::string fileName;
};

FileHandle::FileHandle() : state_(std::make_unique<State>()) {}
FileHandle::~FileHandle() = default;

bool FileHandle::OpenForSharedRead(const char* name) {
  Close();
  if (name == nullptr) return false;
  UniqueHandle handle = OwnedHandle(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return false;
  state_->fileName = name;
  state_->handle = std::move(handle);
  return true;
}

void FileHandle::Close() { *state_ = State{}; }

bool FileHandle::IsOpen() const { return state_->handle != nullptr; }

const char* FileHandle::FileName() const { return IsOpen() ? state_->fileName.c_str() : nullptr; }

std::uint32_t FileHandle::SizeLow() const {
  if (!IsOpen()) return kUnknownFileSize;
  return GetFileSize(state_->handle.get(), nullptr);
}

bool FileHandle::Read(void* buffer, DWORD count, DWORD* delivered) {
  if (delivered == nullptr) return false;
  *delivered = 0;
  if (!IsOpen()) return false;
  return ReadFile(state_->handle.get(), buffer, count, delivered, nullptr) != FALSE;
}

}  // namespace platform
