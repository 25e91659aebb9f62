/*
 * Gives each fuzz target a temporary folder that lives as long as its object, with helpers that
 * write and read whole files.
 */
#include "fuzz/targets/scratch_folder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Only builds the name; the counter keeps two folders of one process apart even within the same
// clock tick.
fs::path UniqueFolder(const std::string& purpose) {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return fs::temp_directory_path() /
         ("ambrel-fuzz-" + purpose + "-" + std::to_string(ticks) + "-" + std::to_string(++counter));
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& purpose) : path_(UniqueFolder(purpose)) {
  // Checked before anything is created, because the destructor does not run when the constructor
  // throws. A temporary directory such as /tmp/a.b is refused.
  if (path_.string().find('.') != std::string::npos) {
    throw std::runtime_error("the temporary folder's path holds a '.': " + path_.string());
  }
  fs::create_directories(path_);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteWholeFile(const fs::path& file, const void* bytes, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::uint8_t> ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
