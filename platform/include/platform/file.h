// Files of the file system, named by 8-bit paths in the ANSI code page as the
// request path writes them (with backslashes; native builds turn them into
// slashes).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/com.h"

namespace platform {

// What SizeLow gives when the size cannot be had (GetFileSize's
// INVALID_FILE_SIZE).
inline constexpr std::uint32_t kUnknownFileSize = 0xFFFFFFFFu;

// True when a directory search for `path` finds an entry, as FindFirstFileA
// does: a folder counts, and wildcards ('*', '?') in the last name match. A
// path that ends in a separator finds nothing; a null path neither.
bool FileExists(const char* path);

// Owner of one open file.
class FileHandle {
 public:
  FileHandle();
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens an existing file for reading, letting others read it at the same
  // time (GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); closes what was open,
  // also when the new open fails. A folder does not open.
  bool OpenForSharedRead(const char* name);
  void Close();
  bool IsOpen() const;
  // The object's own copy of the name the file was opened with; null when
  // nothing is open.
  const char* FileName() const;
  // The low 32 bits of the file's size (GetFileSize without its high part);
  // kUnknownFileSize when nothing is open or the size cannot be had.
  std::uint32_t SizeLow() const;
  // As ReadFile: false when the read fails or nothing is open; `delivered`
  // (which must not be null) may be less than asked, and 0 at the end.
  bool Read(void* buffer, DWORD count, DWORD* delivered);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
