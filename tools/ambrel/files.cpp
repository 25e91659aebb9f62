#include "tools/ambrel/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/ambrel/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string LastErrorText() {
  const DWORD error = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    message = Utf8FromText16(reinterpret_cast<const char16_t*>(text));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
      message.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) message = "system error " + std::to_string(error);
  return message;
}
#endif

}  // namespace

fs::path PathFromArgument(std::string_view argument) {
#ifdef _WIN32
  return fs::path(Text16FromUtf8(argument));
#else
  return fs::path(std::string(argument));
#endif
}

std::string DisplayPath(const fs::path& path) {
#ifdef _WIN32
  return Utf8FromText16(path.u16string().c_str());
#else
  return path.string();
#endif
}

std::string QuotedPath(const fs::path& path) {
  // Built piece by piece: "'" + text draws a false -Wrestrict from GCC 12.
  std::string quoted(1, '\'');
  quoted += DisplayPath(path);
  quoted += '\'';
  return quoted;
}

std::string GenericDisplayPath(const fs::path& path) {
#ifdef _WIN32
  return Utf8FromText16(path.generic_u16string().c_str());
#else
  return path.generic_string();
#endif
}

std::u16string Text16OfPath(const fs::path& path) {
#ifdef _WIN32
  return path.u16string();
#else
  return Text16FromUtf8(path.string());
#endif
}

fs::path PathComponentOf(std::u16string_view name) {
#ifdef _WIN32
  return fs::path(std::u16string(name));
#else
  return fs::path(Utf8FromText16(std::u16string(name).c_str()));
#endif
}

bool ElementNameOf(const fs::path& fileName, std::u16string& name) {
#ifdef _WIN32
  name = fileName.u16string();
  return true;
#else
  const std::string bytes = fileName.string();
  name = Text16FromUtf8(bytes);
  // Text16FromUtf8 puts U+FFFD in place of what is not UTF-8: such a name
  // does not come back the same.
  return Utf8FromText16(name.c_str()) == bytes;
#endif
}

bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    error = "read error";
    return false;
  }
  return true;
}

bool WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes, std::string& error) {
#ifdef _WIN32
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = LastErrorText();
    return false;
  }
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, 1u << 24));
    DWORD done = 0;
    written = WriteFile(file, bytes.data() + at, chunk, &done, nullptr) != 0 && done != 0;
    at += done;
  }
  if (!written) error = LastErrorText();
  if (!CloseHandle(file) && written) {
    written = false;
    error = LastErrorText();
  }
  if (!written) DeleteFileW(path.c_str());
  return written;
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  bool written = true;
  for (std::size_t at = 0; written && at < bytes.size();) {
    const ssize_t done = write(fd, bytes.data() + at, bytes.size() - at);
    if (done < 0 && errno == EINTR) continue;
    written = done > 0;
    if (written) at += static_cast<std::size_t>(done);
  }
  if (!written) error = std::strerror(errno);
  if (close(fd) != 0 && written) {
    written = false;
    error = std::strerror(errno);
  }
  if (!written) unlink(path.c_str());
  return written;
#endif
}

bool MoveFileInto(const fs::path& from, const fs::path& to, bool replace, std::string& error) {
#ifdef _WIN32
  if (MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return true;
  error = LastErrorText();
  return false;
#else
  if (replace) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    error = std::strerror(errno);
    return false;
  }
  // A file system without RENAME_NOREPLACE: a hard link fails as wanted when
  // the name is taken.
  if (link(from.c_str(), to.c_str()) != 0) {
    error = std::strerror(errno);
    return false;
  }
  unlink(from.c_str());
  return true;
#endif
}

std::string SizeText(std::uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return text;
}
