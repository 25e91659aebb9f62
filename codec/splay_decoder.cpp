#include "codec/splay_decoder.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

namespace {

using splay_tree::kChildSlots;
using splay_tree::kFirstLeaf;
using splay_tree::kLastInternalRef;
using splay_tree::kRoot;

// Decoded bytes are gathered here and appended to the output stream in one
// Write, so that the stream is not called per byte.
constexpr std::size_t kOutputChunk = 4096;

// The eight-byte refills of a code stay inside the input while this much of
// it is left when the code begins: a code is at most 256 bits, 32 bytes, and
// the buffer may hold 8 bytes more that are loaded but not yet used.
constexpr std::ptrdiff_t kAmpleInput = 64;

std::unique_ptr<std::int16_t[]> AllocateTrees(int states) {
  // A count that does not fit the address space must not wrap into a small
  // table that the trees would then overrun.
  if (static_cast<std::size_t>(states) >
      std::numeric_limits<std::size_t>::max() / sizeof(std::int16_t) / kChildSlots) {
    throw std::bad_alloc();
  }
  // Every entry is written by the initial trees straight after.
  return std::make_unique_for_overwrite<std::int16_t[]>(static_cast<std::size_t>(states) *
                                                        kChildSlots);
}

std::uint64_t LoadBigEndian(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Tops the buffer up to at least 56 bits from `next`, which has 8 bytes to
// read. The bits it sets below the whole bytes it takes are those bytes' own
// successors, which the next refill sets again to the same values.
inline void Refill(const std::uint8_t*& next, std::uint64_t& buffer, int& bits) {
  buffer |= LoadBigEndian(next) >> bits;
  next += (63 - bits) >> 3;
  bits |= 56;
}

// The reference of the child that the node `ref` has on side `bit`. The
// side is added to the tree before the node is known, so that the step waits
// on the node for one load and nothing else.
inline std::size_t StepDown(const std::int16_t* tree, std::size_t ref, std::size_t bit) {
  const unsigned char* const side = reinterpret_cast<const unsigned char*>(tree + bit);
  std::uint16_t child;
  std::memcpy(&child, side + ref, sizeof child);
  return child;
}

// The slot that a step from the node `ref` on side `bit` goes through.
inline std::uint16_t SlotTaken(std::size_t ref, std::size_t bit) {
  return static_cast<std::uint16_t>(ref / 2 + bit);
}

int SymbolOf(std::size_t leafRef) {
  return splay_tree::NodeOf(static_cast<int>(leafRef)) - kFirstLeaf;
}

// The buffer's bits after the first `bits`, cleared.
std::uint64_t KeepTopBits(std::uint64_t buffer, int bits) {
  return bits == 0 ? 0 : buffer & ~(~std::uint64_t{0} >> bits);
}

}  // namespace

struct SplayDecoder::Cursor {
  const std::uint8_t* next;
  const std::uint8_t* end;
  std::uint64_t buffer;
  int bits;
  std::uint8_t* put;
  std::uint8_t* putEnd;
  int state;
};

SplayDecoder::SplayDecoder(int states) { Init(states); }

void SplayDecoder::Init(int states) {
  // Without a tree there is nothing to decode with, and the state of the next
  // symbol would be taken modulo zero.
  if (states <= 0) states = DefaultStates;
  stateCount = states;
  children.reset();
  children = AllocateTrees(states);
  for (int s = 0; s < states; ++s) {
    splay_tree::FillInitialTree(children.get() + static_cast<std::size_t>(s) * kChildSlots,
                                nullptr);
  }
  state = 0;
  resumeRef = splay_tree::RefOf(kRoot);
  resumeDepth = 0;
  waitingByte = -1;
  tookInput = false;
  finished = false;
}

bool SplayDecoder::BufferHoldsEndCode(std::uint64_t buffer, int bits) const noexcept {
  const std::int16_t* const tree = children.get() + static_cast<std::size_t>(state) * kChildSlots;
  std::size_t ref = splay_tree::RefOf(kRoot);
  for (; bits > 0; --bits) {
    ref = StepDown(tree, ref, buffer >> 63);
    buffer <<= 1;
    if (ref > kLastInternalRef) return SymbolOf(ref) == EndSymbol;
  }
  return false;
}

bool SplayDecoder::DecodeWhileAmple(Cursor& cursor) noexcept {
  if (cursor.end - cursor.next < kAmpleInput || cursor.put == cursor.putEnd) return false;
  const std::uint8_t* next = cursor.next;
  const std::uint8_t* const lastStart = cursor.end - kAmpleInput;
  std::uint64_t buffer = cursor.buffer;
  int bits = cursor.bits;
  std::uint8_t* put = cursor.put;
  std::uint8_t* const putEnd = cursor.putEnd;
  int current = cursor.state;
  std::int16_t* const trees = children.get();
  const int states = stateCount;
  const bool powerOfTwoStates = (states & (states - 1)) == 0;
  std::uint16_t path[splay_tree::kMaxDepth];
  bool ended = false;

  do {
    std::int16_t* const tree = trees + static_cast<std::size_t>(current) * kChildSlots;
    Refill(next, buffer, bits);
    std::size_t ref = splay_tree::RefOf(kRoot);
    int depth = 0;
    do {
      // Only a code longer than the buffer gets here with no bits left.
      if (bits == 0) [[unlikely]]
        Refill(next, buffer, bits);
      const std::size_t bit = buffer >> 63;
      path[depth++] = SlotTaken(ref, bit);
      ref = StepDown(tree, ref, bit);
      buffer <<= 1;
      --bits;
    } while (ref <= kLastInternalRef);

    const int decoded = SymbolOf(ref);
    splay_tree::SplayAlongPath(tree, nullptr, path, depth, decoded + kFirstLeaf);
    current = powerOfTwoStates ? (decoded & (states - 1)) : decoded % states;
    if (decoded == EndSymbol) {
      ended = true;
      break;
    }
    *put++ = static_cast<std::uint8_t>(decoded);
  } while (next <= lastStart && put != putEnd);

  // Bytes loaded whole but not yet begun go back to the input, so that the
  // byte-by-byte walk and the caller see only the bytes that codes took.
  next -= bits >> 3;
  bits &= 7;
  cursor.next = next;
  cursor.buffer = KeepTopBits(buffer, bits);
  cursor.bits = bits;
  cursor.put = put;
  cursor.state = current;
  return ended;
}

DecodeStatus SplayDecoder::DecodeNearTheEnd(Cursor& cursor, bool more) noexcept {
  const std::uint8_t* next = cursor.next;
  const std::uint8_t* const end = cursor.end;
  std::uint64_t buffer = cursor.buffer;
  int bits = cursor.bits;
  std::uint8_t* put = cursor.put;
  std::uint8_t* const putEnd = cursor.putEnd;
  int current = cursor.state;
  const bool powerOfTwoStates = (stateCount & (stateCount - 1)) == 0;
  DecodeStatus status = DecodeStatus::kComplete;

  for (;;) {
    // A symbol is begun only while an input byte is still unread; bits left
    // in the buffer after the last byte are the end symbol and padding, or
    // the stream was cut.
    if (next == end) {
      status = more ? DecodeStatus::kNeedsInput : DecodeStatus::kCutShort;
      break;
    }
    std::int16_t* const tree = children.get() + static_cast<std::size_t>(current) * kChildSlots;
    std::size_t ref = static_cast<std::size_t>(resumeRef);
    int depth = resumeDepth;
    resumeRef = splay_tree::RefOf(kRoot);
    resumeDepth = 0;
    bool cut = false;
    do {
      if (bits == 0) {
        if (next == end) {
          cut = true;
          break;
        }
        buffer = std::uint64_t{*next++} << 56;
        bits = 8;
      }
      const std::size_t bit = buffer >> 63;
      resumePath[depth++] = SlotTaken(ref, bit);
      ref = StepDown(tree, ref, bit);
      buffer <<= 1;
      --bits;
    } while (ref <= kLastInternalRef);
    // The input ended inside a code: it goes on with the next piece, or
    // the partial symbol is dropped.
    if (cut) {
      if (more) {
        resumeRef = static_cast<std::int16_t>(ref);
        resumeDepth = static_cast<std::int16_t>(depth);
        status = DecodeStatus::kNeedsInput;
      } else {
        status = DecodeStatus::kCutShort;
      }
      break;
    }

    const int decoded = SymbolOf(ref);
    splay_tree::SplayAlongPath(tree, nullptr, resumePath, depth, decoded + kFirstLeaf);
    current = powerOfTwoStates ? (decoded & (stateCount - 1)) : decoded % stateCount;
    if (decoded == EndSymbol) break;
    if (put == putEnd) {
      // The trees have moved on past this byte: it waits for the next call.
      waitingByte = static_cast<std::int16_t>(decoded);
      status = DecodeStatus::kOutputFull;
      break;
    }
    *put++ = static_cast<std::uint8_t>(decoded);
  }

  cursor.next = next;
  cursor.buffer = buffer;
  cursor.bits = bits;
  cursor.put = put;
  cursor.state = current;
  return status;
}

SplayDecoder::Result SplayDecoder::Decode(std::span<const std::uint8_t> source,
                                          std::span<std::uint8_t> output, bool more) noexcept {
  if (finished) return {finishedStatus, 0, 0};
  std::uint8_t* const putBegin = output.data();
  Cursor cursor{source.data(), source.data() + source.size(), bitBuffer, bitsLeft,
                putBegin,      putBegin + output.size(),      state};
  if (waitingByte >= 0) {
    if (cursor.put == cursor.putEnd) return {DecodeStatus::kOutputFull, 0, 0};
    *cursor.put++ = static_cast<std::uint8_t>(waitingByte);
    waitingByte = -1;
  }

  DecodeStatus status = DecodeStatus::kComplete;
  // The fast walk begins codes only; one that an earlier piece ended inside
  // goes on byte by byte.
  const bool insideCode = resumeDepth != 0;
  if (insideCode || !DecodeWhileAmple(cursor)) status = DecodeNearTheEnd(cursor, more);

  const bool tookNow = cursor.next != source.data();
  if (!tookInput && !tookNow && status == DecodeStatus::kCutShort) {
    // Nothing at all came in: an empty stream is a whole one.
    status = DecodeStatus::kComplete;
  }
  if (tookNow) tookInput = true;
  bitBuffer = cursor.buffer;
  bitsLeft = cursor.bits;
  state = cursor.state;
  // A writer codes the end symbol in what is left of the last byte when it
  // fits there; the decoder does not begin it, but it tells a whole stream
  // from one cut after a symbol.
  if (status == DecodeStatus::kCutShort && cursor.next == cursor.end && cursor.bits > 0 &&
      BufferHoldsEndCode(cursor.buffer, cursor.bits)) {
    status = DecodeStatus::kComplete;
  }
  if (status != DecodeStatus::kOutputFull && status != DecodeStatus::kNeedsInput) {
    finished = true;
    finishedStatus = status;
  }
  return {status, static_cast<std::size_t>(cursor.next - source.data()),
          static_cast<std::size_t>(cursor.put - putBegin)};
}

DecodeStatus SplayDecoder::Decode(MemoryStream& source, MemoryStream& output) noexcept {
  state = 0;
  resumeRef = splay_tree::RefOf(kRoot);
  resumeDepth = 0;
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
