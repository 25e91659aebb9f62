#include "codec/splay_encoder.h"

#include <cstddef>
#include <utility>

#include "codec/splay_decoder.h"
#include "codec/splay_tree.h"

namespace {

constexpr std::size_t kChildTable = std::size_t{SplayEncoder::States} * splay_tree::kChildEntries;
constexpr std::size_t kParentTable = std::size_t{SplayEncoder::States} * splay_tree::kParentEntries;
// A leaf sits at most this deep: the tree has 257 leaves.
constexpr int kMaxDepth = splay_tree::kLastInternalNode;

}  // namespace

SplayEncoder::SplayEncoder()
    : left(std::make_unique<std::int16_t[]>(kChildTable)),
      right(std::make_unique<std::int16_t[]>(kChildTable)),
      up(std::make_unique<std::int16_t[]>(kParentTable)) {
  ResetTrees();
}

void SplayEncoder::ResetTrees() {
  for (int s = 0; s < States; ++s) {
    splay_tree::FillInitialTree(left.get() + s * splay_tree::kChildEntries,
                                right.get() + s * splay_tree::kChildEntries,
                                up.get() + s * splay_tree::kParentEntries);
  }
  state = 0;
}

std::vector<std::uint8_t> SplayEncoder::Encode(std::span<const std::uint8_t> data) {
  ResetTrees();
  out.clear();
  out.reserve(data.size() / 2 + 16);
  pendingBits = 0;
  pendingCount = 0;
  bitsWritten = 0;

  std::uint64_t lastDataStart = 0;
  for (const std::uint8_t byte : data) {
    lastDataStart = bitsWritten;
    EmitSymbol(byte);
  }
  EmitSymbol(SplayDecoder::EndSymbol);
  const std::uint64_t finalByte = (bitsWritten - 1) / 8;
  FlushPartialByte();

  // The decoder begins a symbol only while an input byte is still unread. A
  // code that starts on a byte boundary takes a fresh byte with its first
  // bit, so it is always begun. A code that starts inside a byte finds that
  // byte taken already and is begun only if a later byte exists. So the last
  // data symbol is lost exactly when it starts inside a byte and the end
  // symbol's code finishes in that same byte, the final one. (Earlier data
  // symbols start no later, so they are lost only together with it, and an
  // end symbol that is not begun costs nothing: the input ends there anyway.)
  // One zero byte more gives the decoder an unread byte; it finishes the end
  // symbol before it would take that byte.
  appendedGuardByte = !data.empty() && lastDataStart % 8 != 0 && lastDataStart / 8 == finalByte;
  if (appendedGuardByte) out.push_back(0);
  return std::move(out);
}

void SplayEncoder::EmitSymbol(int symbol) {
  std::int16_t* const sides[2] = {left.get(), right.get()};
  const std::size_t tree = static_cast<std::size_t>(state) * splay_tree::kChildEntries;
  const std::int16_t* const treeRight = right.get() + tree;
  std::int16_t* const treeUp =
      up.get() + static_cast<std::size_t>(state) * splay_tree::kParentEntries;
  const int leaf = splay_tree::kFirstLeaf + symbol;

  // The path is found from the leaf upwards but is sent from the root down.
  std::uint8_t path[kMaxDepth];
  int depth = 0;
  for (int node = leaf; node != splay_tree::kRoot; node = treeUp[node]) {
    path[depth++] = treeRight[treeUp[node]] == node ? 1 : 0;
  }
  while (depth > 0) EmitBit(path[--depth]);

  splay_tree::SplayAt(sides, tree, treeUp, leaf);
  state = symbol % States;
}

void SplayEncoder::EmitBit(unsigned bit) {
  pendingBits = (pendingBits << 1) | bit;
  ++bitsWritten;
  if (++pendingCount == 8) {
    out.push_back(static_cast<std::uint8_t>(pendingBits));
    pendingBits = 0;
    pendingCount = 0;
  }
}

void SplayEncoder::FlushPartialByte() {
  if (pendingCount == 0) return;
  out.push_back(static_cast<std::uint8_t>(pendingBits << (8 - pendingCount)));
  pendingBits = 0;
  pendingCount = 0;
}

std::vector<std::uint8_t> SplayEncode(std::span<const std::uint8_t> data) {
  return SplayEncoder().Encode(data);
}
