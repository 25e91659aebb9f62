// A content stream through the decoder that serves package streams: the
// header flags where the version has them, then the payload expanded and
// unscrambled as they say. Decoding into a span of exactly the size the
// stream decoded to must give the same bytes and the same ending, one
// byte less of room must end with the output full, and the stream handed in
// pieces, as it is read, must decode to the same bytes and ending.
#include "codec/content_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/targets.h"
#include "fuzz/targets/content_versions.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "content stream: %s\n", what);
  std::abort();
}

// The stored bytes fed to a streaming decoder in pieces of `piece` bytes.
void ExpectSameInPieces(double version, std::span<const std::uint8_t> stored, std::size_t piece,
                        const ContentDecodeResult& whole, const std::uint8_t* plain) {
  ContentStreamDecoder decoder(version);
  std::vector<std::uint8_t> got;
  DecodeStatus status = DecodeStatus::kNeedsInput;
  for (std::size_t at = 0; status == DecodeStatus::kNeedsInput;) {
    const std::size_t n = std::min(piece, stored.size() - at);
    status = decoder.Feed(stored.subspan(at, n), at + n == stored.size(),
                          [&](std::span<const std::uint8_t> bytes) {
                            got.insert(got.end(), bytes.begin(), bytes.end());
                            return true;
                          });
    at += n;
  }
  if (status != whole.status || got.size() != whole.produced ||
      !std::equal(got.begin(), got.end(), plain) || decoder.Header().size != whole.header.size ||
      decoder.Header().encoding.scrambled != whole.header.encoding.scrambled ||
      decoder.Header().encoding.compressed != whole.header.encoding.compressed) {
    Broken("the stream handed in pieces decodes differently");
  }
}

}  // namespace

int FuzzContentStream(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const double version = ContentVersionFor(data[0]);
  const std::span<const std::uint8_t> stored(data + 1, size - 1);

  MemoryStream grown(0, 4096, nullptr);
  const ContentDecodeResult whole = DecodeContentStream(version, stored, grown);
  if (whole.status == DecodeStatus::kOutputFull) return 0;
  if (whole.produced != grown.Size()) Broken("the count differs from what was appended");

  std::vector<std::uint8_t> exact(static_cast<std::size_t>(whole.produced));
  const ContentDecodeResult fitted = DecodeContentStream(version, stored, exact);
  if (fitted.status != whole.status || fitted.produced != whole.produced ||
      !std::equal(exact.begin(), exact.end(), grown.Data())) {
    Broken("an output of exactly the decoded size decodes differently");
  }
  if (!exact.empty()) {
    const ContentDecodeResult cramped =
        DecodeContentStream(version, stored, std::span(exact).first(exact.size() - 1));
    if (cramped.status != DecodeStatus::kOutputFull || cramped.produced != exact.size() - 1) {
      Broken("an output one byte short is not reported full");
    }
  }
  // Pieces of one byte up to a few hundred, chosen by the input's length.
  ExpectSameInPieces(version, stored, 1 + size % 300, whole, grown.Data());
  return 0;
}
