// A fresh folder for one test, removed with everything in it afterwards. Its
// path holds no '.', so that URLs built on it split where the test expects.
#pragma once

#include <filesystem>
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

// The bytes a file of `size` bytes holds in the tests: a pattern that shows
// any byte out of place.
std::vector<std::uint8_t> PatternBytes(std::size_t size, unsigned seed = 1);

// The text as bytes, without its terminator.
std::vector<std::uint8_t> Bytes(const std::string& text);
