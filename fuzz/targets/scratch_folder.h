// A private temporary folder of the fuzz targets, removed when it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class ScratchFolder {
 public:
  // `purpose` becomes part of the name; the path holds no '.', so that URLs
  // built on it split where the request path expects.
  explicit ScratchFolder(const std::string& purpose);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `size` bytes to `file`, replacing it.
void WriteWholeFile(const std::filesystem::path& file, const void* bytes, std::size_t size);
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& file);
