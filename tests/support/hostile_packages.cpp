/*
 * Writes a real package to a temporary file, reads it back, rewrites words of its directory and
 * allocation table in memory, and saves the result under the requested name. Tables is a view over
 * that byte vector, so its edits land in the caller's buffer. The chain is walked to its end
 * before it is closed into a loop, since the walk stops only at an end marker.
 */
#include "tests/support/hostile_packages.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "package/package_writer.h"
#include "tests/support/package_settings.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> Page() {
  const std::string text = "<html><head><title>Index</title></head><body>index</body></html>";
  return {text.begin(), text.end()};
}

// Bytes that do not compress, so that each stream keeps a chain of sectors
// of its own in the file as written.
std::vector<std::uint8_t> Noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    // Bits 23 to 30 of the state are kept, since the low bits of such a generator repeat quickly.
    b = static_cast<std::uint8_t>(seed >> 23);
  }
  return bytes;
}

// A compound file in memory with 512-byte sectors, changed in place.
class Tables {
 public:
  explicit Tables(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  std::uint32_t Word(std::size_t at) const {
    return bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes_[at + 3]) << 24;
  }
  void Put(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  // The header takes the first 512 bytes, so sector 0 begins at 512.
  static std::size_t At(std::uint32_t sector) { return (std::size_t{sector} + 1) * 512; }
  // Where the allocation table holds the next sector of `sector`.
  std::size_t NextAt(std::uint32_t sector) const {
    // A table sector holds 128 links: for sector 130 the header slot at 0x50 names the table
    // sector, and the link lies 8 bytes into it.
    const std::uint32_t tableSector = Word(0x4C + 4 * (sector / 128));
    return At(tableSector) + 4 * (sector % 128);
  }
  std::uint32_t Next(std::uint32_t sector) const { return Word(NextAt(sector)); }
  // Every directory entry's offset in the file.
  std::vector<std::size_t> Entries() const {
    std::vector<std::size_t> entries;
    for (std::uint32_t sector = Word(0x30); sector < 0xFFFFFFFAu; sector = Next(sector))
      for (std::size_t i = 0; i < 4; ++i) entries.push_back(At(sector) + 128 * i);
    return entries;
  }
  std::u16string NameAt(std::size_t entry) const {
    std::u16string name;
    // The stored length counts bytes and includes the terminator: 18 gives 9 units, of which 8 are
    // copied, and 0 gives an empty name.
    const std::size_t units = (bytes_[entry + 0x40] | bytes_[entry + 0x41] << 8) / 2;
    for (std::size_t i = 0; i + 1 < units; ++i)
      name.push_back(static_cast<char16_t>(bytes_[entry + 2 * i] | bytes_[entry + 2 * i + 1] << 8));
    return name;
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

}  // namespace

std::u16string LoopingStreamName(std::size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "s%03zu.htm", i);
  return std::u16string(text, text + std::strlen(text));
}

bool MakeLoopingPackage(const fs::path& path, std::size_t streams, std::uint32_t streamSize,
                        std::uint64_t fileSize) {
  const fs::path base = path.string() + ".base";
  {
    PackageWriter writer(base.u16string().c_str(), TestPackageSettings(u"index.htm"));
    if (FAILED(writer.AddStream(u"index.htm", Page(), StreamEncoding::Both))) return false;
    for (std::size_t i = 0; i < streams; ++i) {
      // At 8192 bytes a stream is above the 4096-byte limit of the small-stream area, so its chain
      // lies in the main table, the only one Tables follows.
      if (FAILED(writer.AddStream(LoopingStreamName(i), Noise(8192, static_cast<std::uint32_t>(i)),
                                  StreamEncoding::None)))
        return false;
    }
    if (FAILED(writer.Commit())) return false;
  }
  std::error_code code;
  std::vector<std::uint8_t> bytes(fs::file_size(base, code));
  if (code) return false;
  std::ifstream(base, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  fs::remove(base, code);
  Tables tables(bytes);
  std::vector<std::size_t> looping;
  for (const std::size_t entry : tables.Entries()) {
    const std::u16string name = tables.NameAt(entry);
    // s000.htm has 8 characters and index.htm has 9. Beyond 1000 streams the names grow to 9 too,
    // so the count below no longer matches and the call returns false.
    if (name.size() == 8 && name[0] == u's') looping.push_back(entry);
  }
  if (looping.size() != streams || streams == 0) return false;
  // Every stream starts where the first does, and that chain's last sector
  // leads back to its first.
  const std::uint32_t first = tables.Word(looping[0] + 0x74);
  std::uint32_t last = first;
  while (tables.Next(last) < 0xFFFFFFFAu) last = tables.Next(last);
  tables.Put(tables.NextAt(last), first);
  for (const std::size_t entry : looping) {
    tables.Put(entry + 0x74, first);
    tables.Put(entry + 0x78, streamSize);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Closing flushes the stream, so a late write error shows in the check, and the bytes are in
  // place before the file is resized.
  out.close();
  if (!out) return false;
  fs::resize_file(path, fileSize, code);
  return !code;
}
