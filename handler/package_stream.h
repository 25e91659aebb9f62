// How a content stream of a package is stored and turned back into its plain
// bytes: the decoding half of serving a package stream, apart from the
// storage it is read from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/memory_stream.h"

struct ContentEncoding {
  bool scrambled = true;
  bool compressed = true;
};

// Packages of this version and later start every content stream with two
// flag bytes: scrambled, compressed.
inline constexpr double kFirstVersionWithHeader = 1.4;
inline constexpr std::size_t kContentHeaderBytes = 2;

// The encoding that the first `available` bytes of a stream's header give
// (both flags set where a byte is missing).
ContentEncoding ContentEncodingOf(const std::uint8_t* header, std::size_t available);

// Turns the stored payload in `payload` (from its start, after the header)
// into the plain bytes in `response`. When the payload is neither scrambled
// nor compressed it is expected to be in `response` already.
void DecodeContentPayload(ContentEncoding encoding, MemoryStream& payload, MemoryStream& response);
