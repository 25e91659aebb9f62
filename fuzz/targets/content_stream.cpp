// A content stream through the decoding half of package serving: the header
// flags where the version has them, then the payload unscrambled and
// expanded as they say.
#include <algorithm>
#include <array>

#include "fuzz/targets.h"
#include "fuzz/targets/content_versions.h"
#include "handler/package_stream.h"

namespace {

// The chunk size in which the handler copies a stream out of its package.
constexpr std::size_t kChunkBytes = 2000;

void Append(MemoryStream& stream, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kChunkBytes, size - done);
    stream.Write(bytes + done, static_cast<ULONG>(piece), nullptr);
    done += piece;
  }
}

}  // namespace

int FuzzContentStream(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const double version = ContentVersionFor(data[0]);
  const std::uint8_t* stored = data + 1;
  std::size_t left = size - 1;
  ContentEncoding encoding;
  if (version >= kFirstVersionWithHeader) {
    const std::size_t header = std::min(kContentHeaderBytes, left);
    encoding = ContentEncodingOf(stored, header);
    stored += header;
    left -= header;
  }
  MemoryStream raw(0, 4096, nullptr);
  MemoryStream response(0, 4096, nullptr);
  MemoryStream& payload = encoding.scrambled || encoding.compressed ? raw : response;
  try {
    Append(payload, stored, left);
    DecodeContentPayload(encoding, payload, response);
  } catch (...) {
    // The request path answers anything thrown with an error page.
  }
  return 0;
}
