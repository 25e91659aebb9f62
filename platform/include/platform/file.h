// Files of the file system, named by paths in the request core's form: UTF-8,
// '/' between names (a backslash counts as a separator too). Windows hands
// the system's wide calls the same path in UTF-16 with backslashes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/com.h"

namespace platform {

// True when a directory search for `path` finds an entry, as FindFirstFileA
// does: a folder counts, and wildcards ('*', '?') in the last name match. A
// path that ends in a separator finds nothing; a null path neither.
bool FileExists(const char* path);

// How opening a file for reading ended.
enum class FileOpenResult {
  kOpened,
  // A FIFO, a device or a socket: something that is not a file of the file
  // system, which is never opened for reading (a FIFO would wait for a
  // writer, a device could give bytes for ever).
  kNotAFile,
  // Missing, a folder, no access, or held by another writer.
  kFailed,
};

// Owner of one open file.
class FileHandle {
 public:
  FileHandle();
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens an existing file for reading, letting others read it at the same
  // time (GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); closes what was open,
  // also when the new open fails. Only a file of the file system opens: a
  // folder fails, and anything else is kNotAFile without waiting.
  FileOpenResult OpenForSharedRead(const char* name);
  void Close();
  bool IsOpen() const;
  // The object's own copy of the name the file was opened with; null when
  // nothing is open.
  const char* FileName() const;
  // The file's whole size in bytes; nothing when nothing is open or the size
  // cannot be had.
  std::optional<std::uint64_t> Size() const;
  // As ReadFile: false when the read fails or nothing is open; `delivered`
  // (which must not be null) may be less than asked, and 0 at the end.
  bool Read(void* buffer, DWORD count, DWORD* delivered);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
