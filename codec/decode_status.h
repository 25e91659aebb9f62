// How a decoding call ended, so that a damaged stream can be told from a
// whole one and either from an output that ran out of room.
#pragma once

#include <cstdint>

enum class DecodeStatus : std::uint8_t {
  // The whole stream was decoded: its end was reached where it was coded.
  kComplete,
  // The input ended before the stream's end: in the middle of a code, or
  // before the end that the coder always writes. What came before is output.
  kCutShort,
  // The output could take no more; more bytes would have followed.
  kOutputFull,
  // The piece of input handed in was used up and the stream goes on in the
  // next one: for a stream decoded as it is read.
  kNeedsInput,
};
