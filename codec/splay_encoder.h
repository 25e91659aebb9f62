// Writes the splay-tree code that SplayDecoder expands, as the authoring side
// stores compressed package streams: the same trees, the same splay and the
// same choice of state, so that both sides keep identical trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class SplayEncoder {
 public:
  static constexpr int States = 32;
  // Takes coded bytes as they are made; false stops the coding.
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  SplayEncoder();

  // Codes one stream: the bytes, then the end symbol, then zero bits up to a
  // whole byte, and one more zero byte where the decoder would otherwise not
  // begin the last data symbol. Every call starts from the initial trees.
  std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> data);

  // The same code for a stream given in pieces: Begin, Feed for each piece
  // in turn, then Finish. The bytes handed to the sink, together, are those
  // Encode gives for the pieces joined, however the stream is split. Feed
  // and Finish give false once the sink has refused bytes; the stream must
  // then be begun again.
  // Begin forgets a stream left unfinished; the encoder is begun when made
  // and again after each Finish.
  void Begin();
  bool Feed(std::span<const std::uint8_t> piece, const Sink& sink);
  bool Finish(const Sink& sink);

  // Whether the last stream finished had to append that extra zero byte.
  bool AppendedGuardByte() const { return appendedGuardByte; }

 private:
  // The coded bytes and the bits not yet in a whole byte.
  struct CodeWriter;

  void ResetTrees();
  // Emits the symbol's path in the tree of the current state, splays that
  // tree and moves to the state the symbol chooses.
  void EmitSymbol(int symbol, CodeWriter& writer);
  // Codes a part of a piece into `coded`, from its start; gives how many
  // whole bytes it holds then.
  std::size_t FeedPart(std::span<const std::uint8_t> part);

  std::unique_ptr<std::int16_t[]> children;
  std::unique_ptr<std::int16_t[]> up;
  int state = 0;
  bool appendedGuardByte = false;
  // Between the calls of one stream: the whole bytes not yet handed on, the
  // bits after them, how many bits were coded and where the last data
  // symbol began.
  std::vector<std::uint8_t> coded;
  std::uint64_t pending = 0;
  int pendingCount = 0;
  std::uint64_t bits = 0;
  std::uint64_t lastDataStart = 0;
  bool anyData = false;
  bool treesUsed = false;  // by a symbol since they were last made fresh
};

// Codes one stream with a fresh encoder.
std::vector<std::uint8_t> SplayEncode(std::span<const std::uint8_t> data);
