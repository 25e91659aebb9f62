// Expands the compressed content of package streams: a multi-state splay-tree
// prefix code with one code tree per state. The tree of the current state
// decodes the next symbol, is then semi-splayed at that symbol, and the
// symbol chooses the state of the next one.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/memory_stream.h"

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

  // Decodes the input from its position up to its size and appends the bytes
  // at the output's position. The input's position ends just past the last
  // byte taken. Decoding stops quietly at an end symbol, at the end of the
  // input, inside a cut code, or when the output cannot grow. The trees and
  // the bit buffer carry over to a next call, so each stream wants a fresh
  // decoder. A stream cannot be decoded into itself; that call does nothing.
  void Decode(MemoryStream& input, MemoryStream& output) noexcept;

  int StateCount() const { return stateCount; }

 private:
  std::unique_ptr<std::int16_t[]> left;
  std::unique_ptr<std::int16_t[]> right;
  std::unique_ptr<std::int16_t[]> up;
  std::uint16_t bitBuffer = 0;
  std::int16_t bitsLeft = 0;
  std::int32_t stateCount = 0;
  std::int32_t state = 0;
  MemoryStream* input = nullptr;
  std::int16_t symbol = 0;
};
