#include "tools/ambrel/files.h"

#include <cstdio>

#include "platform/file_tree.h"

fs::path PathFromArgument(std::string_view argument) { return platform::PathOfUtf8(argument); }

std::string DisplayPath(const fs::path& path) { return platform::Utf8OfPath(path); }

std::string QuotedPath(const fs::path& path) {
  // Built piece by piece: "'" + text draws a false -Wrestrict from GCC 12.
  std::string quoted(1, '\'');
  quoted += DisplayPath(path);
  quoted += '\'';
  return quoted;
}

std::string GenericDisplayPath(const fs::path& path) { return platform::GenericUtf8OfPath(path); }

std::u16string Text16OfPath(const fs::path& path) { return platform::Utf16OfPath(path); }

fs::path PathComponentOf(std::u16string_view name) { return platform::PathOfUtf16(name); }

bool ElementNameOf(const fs::path& fileName, std::u16string& name) {
  return platform::Utf16OfFileName(fileName, name);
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
