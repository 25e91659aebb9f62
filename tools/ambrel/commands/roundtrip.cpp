// `ambrel roundtrip FILE`: stores a file the way a package stores a scrambled,
// compressed stream, reads it back through the decoding path, and reports the
// sizes on the way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/content_stream.h"
#include "codec/memory_stream.h"
#include "codec/splay_encoder.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/files.h"
#include "tools/ambrel/options.h"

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
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "roundtrip"}, argc, argv, kUsage);
  if (!operands) return 0;
  if (operands->size() != 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const char* file = operands->front();
  std::vector<std::uint8_t> original;
  std::string error;
  if (!ReadWholeFile(PathFromArgument(file), original, error))
    throw CommandError("cannot read '" + std::string(file) + "': " + error);
  const char* key = ContentKey();
  const std::vector<std::uint8_t> scrambled = Scramble(original, key);
  const std::vector<std::uint8_t> stored = SplayEncode(scrambled);
  const std::vector<std::uint8_t> restored = DecodeStored(stored);
  const bool same = restored == original;

  std::printf("%s\n", file);
  std::printf("  original             %10zu bytes\n", original.size());
  std::printf("  scrambled            %10zu bytes\n", scrambled.size());
  std::printf("  splay-coded (stored) %10zu bytes  (%.1f%% of the original)\n", stored.size(),
              Percent(stored.size(), original.size()));
  std::printf("  decoded              %10zu bytes  %s\n", restored.size(),
              same ? "identical to the original" : "DIFFERENT FROM THE ORIGINAL");
  return same ? 0 : 1;
}
