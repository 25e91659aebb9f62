// Plain bytes stored as the authoring side stores a content stream (scrambled
// and splay-coded as the version and encoding ask), then decoded as the
// handler decodes it: the plain bytes must come back whole, and the stored
// bytes cut by their last one must decode cut short to a part of them. The
// same bytes encoded in pieces, split where the input says, must be stored
// as the whole is.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/content_stream.h"
#include "fuzz/targets.h"
#include "fuzz/targets/content_versions.h"
#include "package/package_writer.h"

namespace {

constexpr StreamEncoding kEncodings[] = {StreamEncoding::None, StreamEncoding::Scramble,
                                         StreamEncoding::Compress, StreamEncoding::Both};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "content round trip: %s\n", what);
  std::abort();
}

std::vector<std::uint8_t> Decoded(double version, std::span<const std::uint8_t> stored,
                                  ContentDecodeResult& result) {
  MemoryStream plain(0, 4096, nullptr);
  result = DecodeContentStream(version, stored, plain);
  return {plain.Data(), plain.Data() + plain.Size()};
}

// The plain bytes encoded piece by piece, each piece's length taken from the
// plain bytes in turn, short ones and ones of many codes' worth alike.
std::vector<std::uint8_t> EncodedInPieces(double version, std::span<const std::uint8_t> plain,
                                          StreamEncoding encoding) {
  std::vector<std::uint8_t> stored;
  const ContentStreamEncoder::Sink append = [&stored](std::span<const std::uint8_t> bytes) {
    stored.insert(stored.end(), bytes.begin(), bytes.end());
    return true;
  };
  ContentStreamEncoder encoder(version, encoding);
  encoder.Begin(append);
  for (std::size_t at = 0, turn = 0; at < plain.size(); ++turn) {
    const std::uint8_t chooser = plain[turn % plain.size()];
    const std::size_t length = (chooser & 1u) != 0 ? 1u + chooser / 2u : 97u * (1u + chooser);
    const std::size_t n = std::min(length, plain.size() - at);
    encoder.Feed(plain.subspan(at, n), append);
    at += n;
  }
  encoder.Finish(append);
  return stored;
}

}  // namespace

int FuzzContentRoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const double version = ContentVersionFor(data[0]);
  const StreamEncoding encoding = kEncodings[(data[0] / kContentVersions.size()) % 4];
  const std::span<const std::uint8_t> plain(data + 1, size - 1);
  const std::vector<std::uint8_t> stored = EncodeContentStream(version, plain, encoding);
  if (EncodedInPieces(version, plain, encoding) != stored) {
    Broken("a stream encoded in pieces differs from the whole encoded at once");
  }

  ContentDecodeResult result;
  const std::vector<std::uint8_t> back = Decoded(version, stored, result);
  if (result.status != DecodeStatus::kComplete) Broken("a stored stream does not decode whole");
  if (!std::equal(back.begin(), back.end(), plain.begin(), plain.end())) {
    Broken("the decoded bytes differ from the plain ones");
  }

  const ContentHeader header = ContentHeaderOf(version, stored);
  if (!header.encoding.compressed || stored.size() <= header.size) return 0;
  const std::vector<std::uint8_t> part =
      Decoded(version, std::span(stored).first(stored.size() - 1), result);
  if (result.status != DecodeStatus::kCutShort) Broken("a stream cut by a byte is not cut short");
  if (part.size() > plain.size() || !std::equal(part.begin(), part.end(), plain.begin())) {
    Broken("a stream cut short decodes to more than a part of the plain bytes");
  }
  return 0;
}
