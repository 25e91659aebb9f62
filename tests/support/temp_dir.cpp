/*
 * Gives a test its own folder for as long as the TempDir lives, plus helpers that write, read and
 * generate file bytes. Writing throws on failure, so a broken setup stops the test, whereas
 * reading and the final removal report nothing.
 */
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::filesystem::path UniqueFolder() {
  static std::atomic<unsigned> counter{0};
  // The counter keeps folders of one process apart even within the same tick; the ticks help to
  // separate one run from another.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::filesystem::temp_directory_path() /
         ("ambrel-test-" + std::to_string(ticks) + "-" + std::to_string(++counter));
}

}  // namespace

TempDir::TempDir() : path_(UniqueFolder()) {
  std::filesystem::create_directories(path_);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const std::string text = path_.string();
  // The whole path is checked, so a dot in the system's temporary folder also counts.
  if (text.find('.') != std::string::npos) {
    throw std::runtime_error("the temporary folder's path holds a '.': " + text);
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::WriteFile(const std::string& relative,
                                         const std::vector<std::uint8_t>& bytes) const {
  const std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  WriteBytes(file, bytes);
  return file;
}

void WriteBytes(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings buffered write errors to light; a failed open ends here too.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> PatternBytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  // A zero state would stay zero, which happens only for a seed of 2463534242. The same seed gives
  // the same bytes.
  std::uint32_t state = 2463534242u ^ seed;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
