#include "codec/splay_decoder.h"

#include <cstddef>
#include <limits>
#include <new>

#include "codec/splay_tree.h"

namespace {

// Decoded bytes are gathered here and appended to the output stream in one
// Write, so that the stream is not called per byte.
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
  resumeNode = splay_tree::kRoot;
  waitingByte = -1;
  tookInput = false;
  finished = false;
}

bool SplayDecoder::BufferHoldsEndCode(std::uint32_t buffer, int bits) const noexcept {
  const std::size_t tree = static_cast<std::size_t>(state) * splay_tree::kChildEntries;
  const std::int16_t* const sides[2] = {left.get(), right.get()};
  int node = splay_tree::kRoot;
  for (; bits > 0; --bits) {
    node = sides[(buffer >> 7) & 1][tree + node];
    buffer <<= 1;
    if (node > splay_tree::kLastInternalNode) return node - splay_tree::kFirstLeaf == EndSymbol;
  }
  return false;
}

SplayDecoder::Result SplayDecoder::Decode(std::span<const std::uint8_t> source,
                                          std::span<std::uint8_t> output, bool more) noexcept {
  if (finished) return {finishedStatus, 0, 0};
  std::uint8_t* put = output.data();
  std::uint8_t* const putEnd = put + output.size();
  if (waitingByte >= 0) {
    if (put == putEnd) return {DecodeStatus::kOutputFull, 0, 0};
    *put++ = static_cast<std::uint8_t>(waitingByte);
    waitingByte = -1;
  }

  // The walk keeps everything in locals and writes the fields back once.
  const std::uint8_t* const base = source.data();
  const std::uint8_t* next = base;
  const std::uint8_t* const end = base + source.size();
  std::uint32_t buffer = bitBuffer;
  int bits = bitsLeft;
  int current = state;
  int decoded = symbol;
  const bool powerOfTwoStates = (stateCount & (stateCount - 1)) == 0;
  const int stateMask = stateCount - 1;

  // Children are looked up as sides[bit][tree + node]: the side is picked by
  // index, so that the bit costs no branch, from an array that stays put for
  // the whole call.
  std::int16_t* const sides[2] = {left.get(), right.get()};
  DecodeStatus status = DecodeStatus::kComplete;

  for (;;) {
    // A symbol is begun only while an input byte is still unread; bits left
    // in the buffer after the last byte are the end symbol and padding, or
    // the stream was cut.
    if (next == end) {
      const bool empty = !tookInput && next == base;
      status = more    ? DecodeStatus::kNeedsInput
               : empty ? DecodeStatus::kComplete
                       : DecodeStatus::kCutShort;
      break;
    }
    const std::size_t tree = static_cast<std::size_t>(current) * splay_tree::kChildEntries;
    std::int16_t* const treeUp =
        up.get() + static_cast<std::size_t>(current) * splay_tree::kParentEntries;

    int node = resumeNode;
    resumeNode = splay_tree::kRoot;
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
    // The input ended inside a code: it goes on with the next piece, or
    // the partial symbol is dropped.
    if (cut) {
      if (more) {
        resumeNode = static_cast<std::int16_t>(node);
        status = DecodeStatus::kNeedsInput;
      } else {
        status = DecodeStatus::kCutShort;
      }
      break;
    }

    decoded = node - splay_tree::kFirstLeaf;
    splay_tree::SplayAt(sides, tree, treeUp, node);
    current = powerOfTwoStates ? (decoded & stateMask) : decoded % stateCount;
    if (decoded == EndSymbol) break;
    if (put == putEnd) {
      // The trees have moved on past this byte: it waits for the next call.
      waitingByte = static_cast<std::int16_t>(decoded);
      status = DecodeStatus::kOutputFull;
      break;
    }
    *put++ = static_cast<std::uint8_t>(decoded);
  }

  if (next != base) tookInput = true;
  bitBuffer = static_cast<std::uint16_t>(buffer);
  bitsLeft = static_cast<std::int16_t>(bits);
  state = current;
  symbol = static_cast<std::int16_t>(decoded);
  // A writer codes the end symbol in what is left of the last byte when it
  // fits there; the decoder does not begin it, but it tells a whole stream
  // from one cut after a symbol.
  if (status == DecodeStatus::kCutShort && next == end && bits > 0 &&
      BufferHoldsEndCode(buffer, bits)) {
    status = DecodeStatus::kComplete;
  }
  if (status != DecodeStatus::kOutputFull && status != DecodeStatus::kNeedsInput) {
    finished = true;
    finishedStatus = status;
  }
  return {status, static_cast<std::size_t>(next - base),
          static_cast<std::size_t>(put - output.data())};
}

DecodeStatus SplayDecoder::Decode(MemoryStream& source, MemoryStream& output) noexcept {
  input = &source;
  state = 0;
  symbol = 0;
  resumeNode = splay_tree::kRoot;
  waitingByte = -1;
  tookInput = false;
  finished = false;
  // Appending to the stream being read could move the memory under the walk.
  if (&source == &output) return DecodeStatus::kOutputFull;

  const std::uint64_t size = source.Size();
  std::uint64_t at = source.Position();
  if (at >= size) return DecodeStatus::kComplete;

  std::uint8_t chunk[kOutputChunk];
  for (;;) {
    const Result result = Decode(
        std::span<const std::uint8_t>(source.Data() + at, static_cast<std::size_t>(size - at)),
        chunk);
    at += result.consumed;
    source.SetPosition(at);
    if (result.produced != 0 &&
        FAILED(output.Write(chunk, static_cast<ULONG>(result.produced), nullptr))) {
      // An output that cannot grow ends the decoding.
      return DecodeStatus::kOutputFull;
    }
    if (result.status != DecodeStatus::kOutputFull) return result.status;
  }
}
