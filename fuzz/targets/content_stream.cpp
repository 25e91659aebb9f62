// A content stream through the decoder that serves package streams: the
// header flags where the version has them, then the payload expanded and
// unscrambled as they say. Decoding into a span of exactly the size the
// stream decoded to must give the same bytes and the same ending, and one
// byte less of room must end with the output full.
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
  return 0;
}
