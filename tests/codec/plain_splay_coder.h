// The splay-tree code read as plainly as it can be: separate left, right and
// parent arrays, one bit at a time, the semi-splay climbing by parents and
// telling sides by comparison. It shares no code with codec/, so that the
// tests can hold the tuned coder to it and the benchmark can measure against
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace plain_splay {

class Trees {
 public:
  static constexpr int kStates = 32;
  static constexpr int kEndSymbol = 256;

  Trees() : left(kStates * 257), right(kStates * 257), up(kStates * 514) {
    for (int s = 0; s < kStates; ++s) {
      for (int n = 1; n <= 256; ++n) {
        left[s * 257 + n] = static_cast<std::int16_t>(2 * n);
        right[s * 257 + n] = static_cast<std::int16_t>(2 * n + 1);
      }
      for (int n = 2; n <= 513; ++n) up[s * 514 + n] = static_cast<std::int16_t>(n / 2);
    }
  }

  int Left(int state, int node) const { return left[state * 257 + node]; }
  int Right(int state, int node) const { return right[state * 257 + node]; }
  int Up(int state, int node) const { return up[state * 514 + node]; }

  void Splay(int state, int symbol) {
    std::int16_t* l = &left[state * 257];
    std::int16_t* r = &right[state * 257];
    std::int16_t* u = &up[state * 514];
    int a = symbol + 257;
    do {
      const int c = u[a];
      if (c == 1) return;
      const int d = u[c];
      int b = l[d];
      if (b == c) {
        b = r[d];
        r[d] = static_cast<std::int16_t>(a);
      } else {
        l[d] = static_cast<std::int16_t>(a);
      }
      if (l[c] == a) {
        l[c] = static_cast<std::int16_t>(b);
      } else {
        r[c] = static_cast<std::int16_t>(b);
      }
      u[a] = static_cast<std::int16_t>(d);
      u[b] = static_cast<std::int16_t>(c);
      a = d;
    } while (a != 1);
  }

 private:
  std::vector<std::int16_t> left;
  std::vector<std::int16_t> right;
  std::vector<std::int16_t> up;
};

// Takes bits from the top of each byte down.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> input) : input(input) {}

  [[gnu::noinline]] bool Next(int& bit) {
    if (bitsLeft == 0) {
      if (taken == input.size()) return false;
      byte = input[taken++];
      bitsLeft = 8;
    }
    bit = (byte >> 7) & 1;
    byte = static_cast<std::uint8_t>(byte << 1);
    --bitsLeft;
    return true;
  }
  bool ByteUnread() const { return taken < input.size(); }
  std::size_t Taken() const { return taken; }

 private:
  std::span<const std::uint8_t> input;
  std::size_t taken = 0;
  std::uint8_t byte = 0;
  int bitsLeft = 0;
};

struct Decoded {
  std::vector<std::uint8_t> output;
  std::size_t consumed = 0;
  bool reachedEnd = false;
};

// A symbol is begun only while an input byte is unread; decoding stops at
// the end symbol or where the input runs out.
inline Decoded Decode(std::span<const std::uint8_t> input) {
  Trees trees;
  BitReader reader(input);
  Decoded decoded;
  int state = 0;
  while (reader.ByteUnread()) {
    int node = 1;
    while (node <= 256) {
      int bit;
      if (!reader.Next(bit)) {
        decoded.consumed = reader.Taken();
        return decoded;
      }
      node = bit ? trees.Right(state, node) : trees.Left(state, node);
    }
    const int symbol = node - 257;
    trees.Splay(state, symbol);
    state = symbol % Trees::kStates;
    if (symbol == Trees::kEndSymbol) {
      decoded.reachedEnd = true;
      break;
    }
    decoded.output.push_back(static_cast<std::uint8_t>(symbol));
  }
  decoded.consumed = reader.Taken();
  return decoded;
}

// The bytes, the end symbol, zero bits to a whole byte, and a zero byte more
// where the last data symbol would otherwise not be begun: it began inside
// the final byte.
inline std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> data) {
  Trees trees;
  std::vector<std::uint8_t> out;
  unsigned pending = 0;
  int pendingCount = 0;
  std::uint64_t bits = 0;
  const auto emit = [&](int bit) {
    pending = (pending << 1) | static_cast<unsigned>(bit);
    ++bits;
    if (++pendingCount == 8) {
      out.push_back(static_cast<std::uint8_t>(pending));
      pending = 0;
      pendingCount = 0;
    }
  };
  int state = 0;
  const auto code = [&](int symbol) {
    std::vector<int> path;
    for (int node = symbol + 257; node != 1; node = trees.Up(state, node)) {
      path.push_back(trees.Right(state, trees.Up(state, node)) == node ? 1 : 0);
    }
    for (auto bit = path.rbegin(); bit != path.rend(); ++bit) emit(*bit);
    trees.Splay(state, symbol);
    state = symbol % Trees::kStates;
  };
  std::uint64_t lastStart = 0;
  for (const std::uint8_t byte : data) {
    lastStart = bits;
    code(byte);
  }
  code(Trees::kEndSymbol);
  const std::uint64_t finalByte = (bits - 1) / 8;
  while (pendingCount != 0) emit(0);
  if (!data.empty() && lastStart % 8 != 0 && lastStart / 8 == finalByte) out.push_back(0);
  return out;
}

}  // namespace plain_splay
