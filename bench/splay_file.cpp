// Usage: splay_file enc|dec IN OUT
// Codes a whole file with the splay-tree coder, or expands one so coded, the
// way scripts/bench-codec times it against other decoders of the same code:
// one process per run, the file read whole and the result written whole.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "codec/memory_stream.h"
#include "codec/splay_decoder.h"
#include "codec/splay_encoder.h"

namespace {

bool ReadWhole(const char* path, std::vector<std::uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  bytes.resize(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

bool WriteWhole(const char* path, const std::uint8_t* bytes, std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
  return static_cast<bool>(file);
}

// Expands through the stream interface that the package readers use.
bool Expand(const std::vector<std::uint8_t>& coded, const char* outPath) {
  MemoryStream in(0, 4096, nullptr);
  MemoryStream out(0, 4096, nullptr);
  if (!coded.empty() && FAILED(in.Write(coded.data(), static_cast<ULONG>(coded.size()), nullptr))) {
    return false;
  }
  in.Rewind();
  const DecodeStatus status = SplayDecoder().Decode(in, out);
  if (status != DecodeStatus::kComplete) std::fprintf(stderr, "splay_file: stream not whole\n");
  return WriteWhole(outPath, out.Data(), static_cast<std::size_t>(out.Size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "enc") != 0 && std::strcmp(argv[1], "dec") != 0)) {
    std::fprintf(stderr, "usage: splay_file enc|dec IN OUT\n");
    return 2;
  }
  std::vector<std::uint8_t> input;
  if (!ReadWhole(argv[2], input)) {
    std::fprintf(stderr, "splay_file: cannot read %s\n", argv[2]);
    return 1;
  }
  bool written;
  if (std::strcmp(argv[1], "enc") == 0) {
    const std::vector<std::uint8_t> coded = SplayEncode(input);
    written = WriteWhole(argv[3], coded.data(), coded.size());
  } else {
    written = Expand(input, argv[3]);
  }
  if (!written) {
    std::fprintf(stderr, "splay_file: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
