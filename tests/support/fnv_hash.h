// A 64-bit FNV-1a hash of bytes given in pieces: what the tests' dumps of a
// compound file write for a stream's content, so that two readers' dumps
// compare line by line.
#pragma once

#include <cstddef>
#include <cstdint>

class FnvHash {
 public:
  void Add(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 0x100000001B3ull;
  }
  std::uint64_t Value() const { return value_; }

 private:
  std::uint64_t value_ = 0xCBF29CE484222325ull;
};
