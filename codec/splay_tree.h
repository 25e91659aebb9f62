// The code trees shared by the splay-tree decoder and encoder. Nodes are
// numbered in heap order: 1 is the root, 1-256 are the internal nodes and
// 257-513 the leaves, leaf 257 + c standing for symbol c. The trees of all
// states live in three flat arrays of 16-bit entries: left and right children
// (257 entries per state, indexed by internal node, entry 0 unused) and
// parents (514 entries per state, indexed by node, entries 0 and 1 unused).
#pragma once

#include <cstddef>
#include <cstdint>

namespace splay_tree {

inline constexpr int kRoot = 1;
inline constexpr int kLastInternalNode = 256;
inline constexpr int kFirstLeaf = 257;
// Entries per state in the child arrays and in the parent array.
inline constexpr int kChildEntries = 257;
inline constexpr int kParentEntries = 514;

// Gives one tree its initial shape: the complete binary tree in heap order,
// so that the first code of symbol c is c + 257 in binary without its
// leading 1.
inline void FillInitialTree(std::int16_t* left, std::int16_t* right, std::int16_t* up) {
  left[0] = right[0] = 0;
  up[0] = up[1] = 0;
  for (int n = kRoot; n <= kLastInternalNode; ++n) {
    left[n] = static_cast<std::int16_t>(2 * n);
    right[n] = static_cast<std::int16_t>(2 * n + 1);
  }
  for (int n = 2; n < kParentEntries; ++n) up[n] = static_cast<std::int16_t>(n / 2);
}

// Semi-splays one tree at a leaf: the node trades places with the sibling of
// its parent and the walk goes on from its grandparent, so that each symbol
// coded moves about halfway closer to the root and frequent symbols get short
// codes. Encoder and decoder must do exactly the same, step by step.
//
// `sides` are the whole left and right arrays and `base` the offset of the
// tree's children in them, `up` the tree's own parents. Choosing the side by
// index rather than by branch keeps the unpredictable comparisons out of the
// branch predictor.
inline void SplayAt(std::int16_t* const (&sides)[2], std::size_t base, std::int16_t* up, int leaf) {
  const std::int16_t* const left = sides[0] + base;
  int a = leaf;
  for (;;) {
    const int c = up[a];
    if (c == kRoot) return;
    const int d = up[c];
    // The uncle is the child of d that c is not; a takes its place.
    std::int16_t* const uncleSlot = sides[left[d] == c] + base + d;
    const int b = *uncleSlot;
    *uncleSlot = static_cast<std::int16_t>(a);
    // And the uncle takes the place of a under c.
    sides[left[c] != a][base + c] = static_cast<std::int16_t>(b);
    up[a] = static_cast<std::int16_t>(d);
    up[b] = static_cast<std::int16_t>(c);
    a = d;
    if (a == kRoot) return;
  }
}

}  // namespace splay_tree
