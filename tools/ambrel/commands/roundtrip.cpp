// `ambrel roundtrip FILE`: stores a file the way a package stores a scrambled,
// compressed stream, reads it back through the decoding path, and reports the
// sizes on the way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/content_stream.h"
#include "codec/memory_stream.h"
#include "codec/splay_encoder.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/files.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel roundtrip FILE\n"
    "\n"
    "Scrambles and compresses FILE as a package stores a stream, decodes it back\n"
    "as the handler reads one, and shows the sizes on the way. Exit status 1\n"
    "when FILE cannot be read or comes back different.\n";

// Stored bytes with no header are both scrambled and compressed, as in a
// package older than the stream header; the handler's decoder reads them so.
constexpr double kVersionWithoutHeader = 0.0;
static_assert(kVersionWithoutHeader < kFirstVersionWithHeader);

std::vector<std::uint8_t> DecodeStored(std::span<const std::uint8_t> stored) {
  MemoryStream plain(0, 4096, nullptr);
  DecodeContentStream(kVersionWithoutHeader, stored, plain);
  return {plain.Data(), plain.Data() + plain.Size()};
}

double Percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? 100.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int RunRoundTrip(int argc, char** argv) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::vector<std::uint8_t> original;
  std::string error;
  if (!ReadWholeFile(PathFromArgument(argv[0]), original, error)) {
    std::fprintf(stderr, "ambrel roundtrip: cannot read '%s': %s\n", argv[0], error.c_str());
    return 1;
  }
  const char* key = ContentKey();
  const std::vector<std::uint8_t> scrambled = Scramble(original, key);
  const std::vector<std::uint8_t> stored = SplayEncode(scrambled);
  const std::vector<std::uint8_t> restored = DecodeStored(stored);
  const bool same = restored == original;

  std::printf("%s\n", argv[0]);
  std::printf("  original             %10zu bytes\n", original.size());
  std::printf("  scrambled            %10zu bytes\n", scrambled.size());
  std::printf("  splay-coded (stored) %10zu bytes  (%.1f%% of the original)\n", stored.size(),
              Percent(stored.size(), original.size()));
  std::printf("  decoded              %10zu bytes  %s\n", restored.size(),
              same ? "identical to the original" : "DIFFERENT FROM THE ORIGINAL");
  return same ? 0 : 1;
}
