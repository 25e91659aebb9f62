#include "codec/splay_decoder.h"

#include <cstddef>
#include <limits>
#include <new>

#include "codec/splay_tree.h"

namespace {

// Decoded bytes are gathered here and appended to the output in one Write,
// so that the stream is not called per byte.
constexpr std::size_t kOutputChunk = 4096;

std::unique_ptr<std::int16_t[]> AllocateTable(int states, int entriesPerState) {
  // A count that does not fit the address space must not wrap into a small
  // table that the trees would then overrun.
  if (static_cast<std::size_t>(states) >
      std::numeric_limits<std::size_t>::max() / sizeof(std::int16_t) / entriesPerState) {
    throw std::bad_alloc();
  }
  // Every entry is written by the initial trees straight after.
  return std::make_unique_for_overwrite<std::int16_t[]>(static_cast<std::size_t>(states) *
                                                        entriesPerState);
}

}  // namespace

SplayDecoder::SplayDecoder(int states) { Init(states); }

void SplayDecoder::Init(int states) {
  // Without a tree there is nothing to decode with, and the state of the next
  // symbol would be taken modulo zero.
  if (states <= 0) states = DefaultStates;
  stateCount = states;
  left.reset();
  right.reset();
  up.reset();
  left = AllocateTable(states, splay_tree::kChildEntries);
  right = AllocateTable(states, splay_tree::kChildEntries);
  up = AllocateTable(states, splay_tree::kParentEntries);
  for (int s = 0; s < states; ++s) {
    const std::size_t childBase = static_cast<std::size_t>(s) * splay_tree::kChildEntries;
    const std::size_t parentBase = static_cast<std::size_t>(s) * splay_tree::kParentEntries;
    splay_tree::FillInitialTree(left.get() + childBase, right.get() + childBase,
                                up.get() + parentBase);
  }
  state = 0;
}

void SplayDecoder::Decode(MemoryStream& source, MemoryStream& output) noexcept {
  input = &source;
  state = 0;
  symbol = 0;
  // Appending to the stream being read could move the memory under the walk.
  if (&source == &output) return;

  const std::uint64_t start = source.Position();
  const std::uint64_t size = source.Size();
  if (start >= size) return;

  // The walk keeps everything in locals and writes the fields back once.
  const std::uint8_t* const base = source.Data();
  const std::uint8_t* next = base + start;
  const std::uint8_t* const end = base + size;
  std::uint32_t buffer = bitBuffer;
  int bits = bitsLeft;
  int current = 0;
  int decoded = 0;
  const bool powerOfTwoStates = (stateCount & (stateCount - 1)) == 0;
  const int stateMask = stateCount - 1;

  // Children are looked up as sides[bit][tree + node]: the side is picked by
  // index, so that the bit costs no branch, from an array that stays put for
  // the whole call.
  std::int16_t* const sides[2] = {left.get(), right.get()};
  std::uint8_t chunk[kOutputChunk];
  std::size_t pending = 0;

  // A symbol is begun only while an input byte is still unread; bits left in
  // the buffer after the last byte are padding.
  while (next != end) {
    const std::size_t tree = static_cast<std::size_t>(current) * splay_tree::kChildEntries;
    std::int16_t* const treeUp =
        up.get() + static_cast<std::size_t>(current) * splay_tree::kParentEntries;

    int node = splay_tree::kRoot;
    bool cut = false;
    do {
      if (bits == 0) {
        if (next == end) {
          cut = true;
          break;
        }
        buffer = *next++;
        bits = 8;
      }
      node = sides[(buffer >> 7) & 1][tree + node];
      buffer <<= 1;
      --bits;
    } while (node <= splay_tree::kLastInternalNode);
    // The input ended inside a code: the partial symbol is dropped.
    if (cut) break;

    decoded = node - splay_tree::kFirstLeaf;
    splay_tree::SplayAt(sides, tree, treeUp, node);
    current = powerOfTwoStates ? (decoded & stateMask) : decoded % stateCount;
    if (decoded == EndSymbol) break;

    chunk[pending++] = static_cast<std::uint8_t>(decoded);
    if (pending == kOutputChunk) {
      const HRESULT appended = output.Write(chunk, static_cast<ULONG>(pending), nullptr);
      pending = 0;
      // An output that cannot grow ends the decoding; nobody looks further.
      if (FAILED(appended)) break;
    }
  }
  if (pending != 0) output.Write(chunk, static_cast<ULONG>(pending), nullptr);

  source.SetPosition(static_cast<std::uint64_t>(next - base));
  bitBuffer = static_cast<std::uint16_t>(buffer);
  bitsLeft = static_cast<std::int16_t>(bits);
  state = current;
  symbol = static_cast<std::int16_t>(decoded);
}
