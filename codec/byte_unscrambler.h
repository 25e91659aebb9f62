// The byte transform of scrambled package streams: every byte is combined
// with the next byte of a key text that repeats from the start of each stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/memory_stream.h"
#include "codec/text_buffer.h"

// Hands out the key bytes in turn, starting over after the last one.
class ByteUnscrambler {
 public:
  // A null text counts as the empty text.
  explicit ByteUnscrambler(const char* text) : keyText(text) {}

  // Throws the int -1 when the key is empty: no byte can be produced then.
  std::uint8_t NextKeyByte();

 private:
  NarrowBuffer keyText;
  std::int32_t keyIndex = 0;
};

// The plain byte of the stored byte c under key byte k.
inline std::uint8_t UnscrambleByte(std::uint8_t c, std::uint8_t k) {
  return static_cast<std::uint8_t>((c ^ k) - 1);
}

// Unscrambles one stream piece by piece, the key going on from each piece to
// the next, so that a stream can be turned back as it is decoded.
class StreamUnscrambler {
 public:
  // The most bytes one call takes.
  static constexpr std::size_t kPieceBytes = 16 * 1024;

  // Throws the int -1 when the key is empty. `longestPiece` (at most
  // kPieceBytes) bounds the pieces to come, so that a small stream lays out
  // no more key than it needs.
  StreamUnscrambler(const char* keyText, std::size_t longestPiece = kPieceBytes);

  // Writes the plain form of `stored` (at most the longest piece) to `plain`,
  // which has room for as many bytes and does not overlap it.
  void Unscramble(std::span<const std::uint8_t> stored, std::uint8_t* plain) noexcept;

 private:
  std::size_t keyLength;
  // The key repeated over one piece and one key length more, so that every
  // piece finds its key bytes at one offset into it.
  std::unique_ptr<std::uint8_t[]> keyRun;
  std::size_t keyPhase = 0;
};

// Appends to `output`, at its position, the plain form of the bytes of
// `input` from its position to its end; the input's position is not moved.
// Throws the int -1, with nothing appended, when the key is empty and there is
// at least one byte. Stops at the first append that fails, so that the output
// is never a splice of bytes around a lost piece.
void Unscramble(MemoryStream& input, MemoryStream& output, const char* keyText);

// The authoring side's inverse, piece by piece: the key goes on from each
// piece to the next, so that the pieces of a stream give the bytes its
// whole gives.
class StreamScrambler {
 public:
  // A null text counts as the empty text.
  explicit StreamScrambler(const char* keyText) : key(keyText) {}

  // Writes the stored form of `plain` to `stored`, which has room for as
  // many bytes (it may be `plain` itself). Throws the int -1 when the key is
  // empty and `plain` is not.
  void Scramble(std::span<const std::uint8_t> plain, std::uint8_t* stored);

 private:
  ByteUnscrambler key;
};

// A whole stream so: Unscramble of the result gives `plain` back. Throws the
// int -1 when the key is empty and `plain` is not.
std::vector<std::uint8_t> Scramble(std::span<const std::uint8_t> plain, const char* keyText);
