// The content streams of a package and how they turn back into their plain
// bytes: from a package version on, two flag bytes (scrambled, compressed)
// before the payload; the payload scrambled first and splay-coded second as
// they say, so decoded in the opposite order. Below that version there is no
// header and every payload is both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decode_status.h"
#include "codec/memory_stream.h"

// Packages of this version and later start every content stream with the
// two flag bytes.
inline constexpr double kFirstVersionWithHeader = 1.4;
inline constexpr std::size_t kContentHeaderBytes = 2;

struct ContentEncoding {
  bool scrambled = true;
  bool compressed = true;
};

struct ContentHeader {
  bool present = false;  // false below kFirstVersionWithHeader
  ContentEncoding encoding;
  std::size_t size = 0;  // header bytes before the payload (0 to 2)
};

// The header of a stream of a package of `version`: a flag byte of any value
// but 0 is set, and a flag byte that the stream is too short to hold counts
// as set.
ContentHeader ContentHeaderOf(double version, std::span<const std::uint8_t> stored);

struct ContentDecodeResult {
  DecodeStatus status = DecodeStatus::kComplete;
  ContentHeader header;
  std::uint64_t produced = 0;  // plain bytes written
};

// Decodes the stored bytes of a content stream of a package of `version`
// into `plain`, writing no further than its size. kCutShort: the splay code
// ended early (what came before is written, unscrambled if the header asks);
// kOutputFull: `plain` is full and more would follow. Throws std::bad_alloc
// when the decoder's tables cannot be had.
ContentDecodeResult DecodeContentStream(double version, std::span<const std::uint8_t> stored,
                                        std::span<std::uint8_t> plain);

// The same, appending to `plain` at its position; kOutputFull when the
// stream cannot grow.
ContentDecodeResult DecodeContentStream(double version, std::span<const std::uint8_t> stored,
                                        MemoryStream& plain);

// A payload without header, stored as `encoding` says, appended to `plain`
// at its position. The settings stream is one: always both, whatever the
// package's version.
ContentDecodeResult DecodeContentPayload(ContentEncoding encoding,
                                         std::span<const std::uint8_t> payload,
                                         MemoryStream& plain);
