// The code trees shared by the splay-tree decoder and encoder. Nodes are
// numbered in heap order: 1 is the root, 1-256 are the internal nodes and
// 257-513 the leaves, leaf 257 + c standing for symbol c.
//
// A tree's children are one array of slots: the child of node n on side b
// (0 left, 1 right) sits in slot 2 * n + b, so that both children of a node
// share a cache line and a step down the tree is one load indexed by the bit.
// A slot holds its child as a reference: the byte offset of the child's own
// slots in the tree, so that the next step loads from the reference plus the
// side with no arithmetic on the node in between (a leaf has no slots of its
// own; its reference only names it). Slots 0 and 1 belong to no node. The
// encoder also keeps, for each node, the slot that holds it (its parent and
// its side at once), since it finds a code from the leaf upwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace splay_tree {

inline constexpr int kRoot = 1;
inline constexpr int kLastInternalNode = 256;
inline constexpr int kFirstLeaf = 257;
// Slots per tree in the child array, and entries per tree in the parent array.
inline constexpr int kChildSlots = 2 * (kLastInternalNode + 1);
inline constexpr int kParentEntries = 514;
// A leaf sits at most this many steps below the root: the tree has 257 leaves.
inline constexpr int kMaxDepth = kLastInternalNode;

// The slot that holds the child of `node` on side `bit`.
constexpr int SlotOf(int node, unsigned bit) { return 2 * node + static_cast<int>(bit); }
// The node whose child a slot holds.
constexpr int OwnerOf(int slot) { return slot >> 1; }
// What a slot holds for a child, and back.
inline constexpr int kRefPerNode = 2 * sizeof(std::int16_t);
constexpr int RefOf(int node) { return node * kRefPerNode; }
constexpr int NodeOf(int ref) { return ref / kRefPerNode; }
// The references of internal nodes are those up to this one.
inline constexpr int kLastInternalRef = RefOf(kLastInternalNode);
// Gives one tree its initial shape: the complete binary tree in heap order,
// so that the first code of symbol c is c + 257 in binary without its
// leading 1. `up`, the slots that hold each node, may be null for a tree
// kept without them.
inline void FillInitialTree(std::int16_t* children, std::int16_t* up) {
  children[0] = children[1] = 0;
  for (int slot = SlotOf(kRoot, 0); slot < kChildSlots; ++slot) {
    children[slot] = static_cast<std::int16_t>(RefOf(slot));
  }
  if (up == nullptr) return;
  up[0] = up[1] = 0;
  // In heap order node n hangs from slot n.
  for (int n = 2; n < kParentEntries; ++n) up[n] = static_cast<std::int16_t>(n);
}

// Semi-splays one tree at a leaf: the node trades places with the sibling of
// its parent and the walk goes on from its grandparent, so that each symbol
// coded moves about halfway closer to the root and frequent symbols get short
// codes. Encoder and decoder must do exactly the same, step by step.
//
// `path` is the leaf's path from the root as the slots taken, path[0] being
// the root's; `depth` is its length. Knowing the path, a step needs neither
// parents nor comparisons to tell the sides, and no step waits for the loads
// of the one before. Where `up` is not null it follows the moves.
inline void SplayAlongPath(std::int16_t* children, std::int16_t* up, const std::uint16_t* path,
                           int depth, int leaf) {
  int nodeRef = RefOf(leaf);
  // The node sits at depth i: its parent holds it in path[i - 1], and that
  // parent hangs from its own parent through path[i - 2].
  for (int i = depth; i >= 2; i -= 2) {
    const int parentSlot = path[i - 1];
    const int grandparentSlot = path[i - 2];
    const int uncleSlot = grandparentSlot ^ 1;
    const int uncleRef = children[uncleSlot];
    children[uncleSlot] = static_cast<std::int16_t>(nodeRef);
    children[parentSlot] = static_cast<std::int16_t>(uncleRef);
    const int grandparent = OwnerOf(grandparentSlot);
    if (up != nullptr) {
      up[NodeOf(nodeRef)] = static_cast<std::int16_t>(uncleSlot);
      up[NodeOf(uncleRef)] = static_cast<std::int16_t>(parentSlot);
    }
    nodeRef = RefOf(grandparent);
  }
}

}  // namespace splay_tree
