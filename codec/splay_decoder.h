// Expands the compressed content of package streams: a multi-state splay-tree
// prefix code with one code tree per state. The tree of the current state
// decodes the next symbol, is then semi-splayed at that symbol, and the
// symbol chooses the state of the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/decode_status.h"
#include "codec/memory_stream.h"
#include "codec/splay_tree.h"

class SplayDecoder {
 public:
  // Symbols 0-255 are the bytes; this one marks the end of the data.
  static constexpr int EndSymbol = 256;
  static constexpr int DefaultStates = 32;

  // A state count of zero or less means the default.
  explicit SplayDecoder(int states = DefaultStates);
  SplayDecoder(const SplayDecoder&) = delete;
  SplayDecoder& operator=(const SplayDecoder&) = delete;

  // Gives every state its initial tree and starts at state 0; the bit buffer
  // is left as it is. A state count of zero or less means the default.
  void Init(int states);

  struct Result {
    DecodeStatus status = DecodeStatus::kComplete;
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
  };

  // Decodes `input` into `output`, writing no further than its size, and
  // goes on from where the last call of this form stopped. kOutputFull: a
  // decoded byte found no room; call again with the input not yet consumed
  // and fresh room, and that byte comes first. kComplete: the end symbol was
  // reached, or the input ended with its code whole in the last byte's spare
  // bits (where a writer leaves it), or the input was empty. kCutShort: the
  // input ended before that. After either the stream is over and later
  // calls decode nothing. Input after the end symbol is left unconsumed.
  Result Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) noexcept {
    return Decode(input, output, false);
  }

  // The same for a stream handed in pieces. With `more`, the input goes on
  // in a later call: running out of it, between codes or inside one, is
  // kNeedsInput (every byte of the piece is then consumed, and a code begun
  // goes on where it stopped), and the call with the last piece passes false.
  Result Decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                bool more) noexcept;

  // Decodes the input from its position up to its size and appends the bytes
  // at the output's position. The input's position ends just past the last
  // byte taken. Decoding stops at the stream's end, at the end of the input,
  // inside a cut code, or when the output cannot grow (kOutputFull). Each
  // call starts at state 0, but the trees and the bit buffer carry over from
  // the last call, so each stream wants a fresh decoder. A stream cannot be
  // decoded into itself; that call does nothing and gives kOutputFull.
  DecodeStatus Decode(MemoryStream& input, MemoryStream& output) noexcept;

  int StateCount() const { return stateCount; }

 private:
  // Where a decoding call stands: its input, its output and the bit buffer,
  // kept in locals for the walk and written back once.
  struct Cursor;

  // One tree per state, its child slots as splay_tree lays them out.
  std::unique_ptr<std::int16_t[]> children;
  // The bits not yet used, the next one on top; the bits below them are zero
  // or the bits of the input that follow.
  std::uint64_t bitBuffer = 0;
  std::int32_t bitsLeft = 0;
  std::int32_t stateCount = 0;
  std::int32_t state = 0;
  // The node reached by a code that the last piece of input ended inside,
  // as its children hold it, and the slots its walk took from the root.
  std::int16_t resumeRef = 0;
  std::int16_t resumeDepth = 0;
  std::uint16_t resumePath[splay_tree::kMaxDepth];
  // A byte decoded when the output had no room for it; -1 when none waits.
  std::int16_t waitingByte = -1;
  // Whether an input byte has been taken since the stream began.
  bool tookInput = false;
  // Set once the stream is over, with the status it ended with.
  bool finished = false;
  DecodeStatus finishedStatus = DecodeStatus::kComplete;

  // Decodes whole codes while the input holds more than the longest code
  // and the output has room, taking input eight bytes at a time. Gives true
  // when it decoded the end symbol.
  bool DecodeWhileAmple(Cursor& cursor) noexcept;
  // Decodes the rest byte by byte, where the input may end inside a code.
  DecodeStatus DecodeNearTheEnd(Cursor& cursor, bool more) noexcept;
  // Whether the bits still in the buffer hold the whole code of the end
  // symbol in the tree of the current state.
  bool BufferHoldsEndCode(std::uint64_t buffer, int bits) const noexcept;
};
