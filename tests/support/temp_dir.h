// A fresh folder for one test, only its owner may enter it, removed with
// everything in it afterwards. Its path holds no '.', so that URLs built on it
// split where the test expects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // `relative` below the folder, with the platform's separators.
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  // Writes a file (making its folders) and returns its path.
  std::filesystem::path WriteFile(const std::string& relative,
                                  const std::vector<std::uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `file`, replacing it; throws when it cannot.
void WriteBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
// The whole content of `file` (empty when it cannot be read).
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file);

// The bytes a file of `size` bytes holds in the tests: a pattern that shows
// any byte out of place.
std::vector<std::uint8_t> PatternBytes(std::size_t size, unsigned seed = 1);

// The text as bytes, without its terminator.
std::vector<std::uint8_t> Bytes(const std::string& text);
