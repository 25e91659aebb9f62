// Writes the splay-tree code that SplayDecoder expands, as the authoring side
// stores compressed package streams: the same trees, the same splay and the
// same choice of state, so that both sides keep identical trees.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class SplayEncoder {
 public:
  static constexpr int States = 32;

  SplayEncoder();

  // Codes one stream: the bytes, then the end symbol, then zero bits up to a
  // whole byte, and one more zero byte where the decoder would otherwise not
  // begin the last data symbol. Every call starts from the initial trees.
  std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> data);

  // Whether the last Encode had to append that extra zero byte.
  bool AppendedGuardByte() const { return appendedGuardByte; }

 private:
  // The coded bytes and the bits not yet in a whole byte.
  struct CodeWriter;

  void ResetTrees();
  // Emits the symbol's path in the tree of the current state, splays that
  // tree and moves to the state the symbol chooses.
  void EmitSymbol(int symbol, CodeWriter& writer);

  std::unique_ptr<std::int16_t[]> children;
  std::unique_ptr<std::int16_t[]> up;
  int state = 0;
  bool appendedGuardByte = false;
};

// Codes one stream with a fresh encoder.
std::vector<std::uint8_t> SplayEncode(std::span<const std::uint8_t> data);
