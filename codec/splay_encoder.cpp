#include "codec/splay_encoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "codec/splay_decoder.h"
#include "codec/splay_tree.h"

namespace {

using splay_tree::kChildSlots;
using splay_tree::kMaxDepth;
using splay_tree::kParentEntries;

constexpr std::size_t kChildTable = std::size_t{SplayEncoder::States} * kChildSlots;
constexpr std::size_t kParentTable = std::size_t{SplayEncoder::States} * kParentEntries;
// The longest code, in bytes, and the eight-byte store of its last bits.
constexpr std::size_t kRoomForACode = kMaxDepth / 8 + 8;
// Bits that one store takes beside the at most 7 still pending.
constexpr int kMaxBitsAtOnce = 56;

void StoreBigEndian(std::uint8_t* bytes, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  std::memcpy(bytes, &word, sizeof word);
}

// The slot that holds the node whose own slots begin at `ownSlots`: reading
// the parent array at that byte offset takes no arithmetic on the node.
std::size_t SlotHolding(const std::int16_t* up, std::size_t ownSlots) {
  static_assert(splay_tree::SlotOf(7, 0) == 7 * sizeof(std::int16_t));
  std::uint16_t slot;
  std::memcpy(&slot, reinterpret_cast<const unsigned char*>(up) + ownSlots, sizeof slot);
  return slot;
}

}  // namespace

struct SplayEncoder::CodeWriter {
  std::vector<std::uint8_t>& out;
  // The bytes before this one are coded; those from it on are room.
  std::size_t written = 0;
  // Bits not yet in a whole byte, from the top of the word down.
  std::uint64_t pending = 0;
  int pendingCount = 0;
  std::uint64_t bits = 0;

  void MakeRoomForACode() {
    if (out.size() - written < kRoomForACode) out.resize(out.size() * 2 + kRoomForACode);
  }

  // Appends the low `count` bits of `code`, the highest first, at most
  // kMaxBitsAtOnce of them: the whole bytes among them and the pending ones
  // are stored at once and the rest stay pending.
  void Put(std::uint64_t code, int count) {
    pending |= code << (64 - pendingCount - count);
    pendingCount += count;
    bits += static_cast<unsigned>(count);
    StoreBigEndian(out.data() + written, pending);
    const int wholeBytes = pendingCount >> 3;
    written += static_cast<std::size_t>(wholeBytes);
    pending <<= 8 * wholeBytes;
    pendingCount &= 7;
  }

  void FlushPartialByte() {
    if (pendingCount == 0) return;
    out[written++] = static_cast<std::uint8_t>(pending >> 56);
    pending = 0;
    pendingCount = 0;
  }
};

SplayEncoder::SplayEncoder()
    : children(std::make_unique<std::int16_t[]>(kChildTable)),
      up(std::make_unique<std::int16_t[]>(kParentTable)) {
  ResetTrees();
}

void SplayEncoder::ResetTrees() {
  for (int s = 0; s < States; ++s) {
    splay_tree::FillInitialTree(children.get() + s * kChildSlots, up.get() + s * kParentEntries);
  }
  state = 0;
}

void SplayEncoder::Begin() {
  // Fresh trees cost a fill of every state's tables: not again for a stream
  // that has coded nothing.
  if (treesUsed) ResetTrees();
  treesUsed = false;
  pending = 0;
  pendingCount = 0;
  bits = 0;
  lastDataStart = 0;
  anyData = false;
}

std::vector<std::uint8_t> SplayEncoder::Encode(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 2 + kRoomForACode);
  const Sink append = [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
  Begin();
  Feed(data, append);
  Finish(append);
  return out;
}

bool SplayEncoder::Feed(std::span<const std::uint8_t> piece, const Sink& sink) {
  // Coded a part at a time, so that what is held between the sink's calls
  // stays small however long the piece is.
  constexpr std::size_t kPartBytes = 64 * 1024;
  while (!piece.empty()) {
    const std::span<const std::uint8_t> part = piece.first(std::min(kPartBytes, piece.size()));
    piece = piece.subspan(part.size());
    const std::size_t whole = FeedPart(part);
    if (!sink({coded.data(), whole})) return false;
  }
  return true;
}

std::size_t SplayEncoder::FeedPart(std::span<const std::uint8_t> part) {
  if (coded.size() < part.size() / 2 + kRoomForACode) coded.resize(part.size() / 2 + kRoomForACode);
  CodeWriter writer{coded, 0, pending, pendingCount, bits};
  std::uint64_t lastStart = lastDataStart;
  for (const std::uint8_t byte : part) {
    lastStart = writer.bits;
    EmitSymbol(byte, writer);
  }
  lastDataStart = lastStart;
  anyData = anyData || !part.empty();
  treesUsed = treesUsed || !part.empty();
  pending = writer.pending;
  pendingCount = writer.pendingCount;
  bits = writer.bits;
  return writer.written;
}

bool SplayEncoder::Finish(const Sink& sink) {
  if (coded.size() < kRoomForACode) coded.resize(kRoomForACode);
  CodeWriter writer{coded, 0, pending, pendingCount, bits};
  EmitSymbol(SplayDecoder::EndSymbol, writer);
  treesUsed = true;
  const std::uint64_t finalByte = (writer.bits - 1) / 8;
  writer.FlushPartialByte();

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
  appendedGuardByte = anyData && lastDataStart % 8 != 0 && lastDataStart / 8 == finalByte;
  // The end symbol's code left room for a code behind it.
  if (appendedGuardByte) coded[writer.written++] = 0;
  const std::size_t whole = writer.written;
  // The next stream starts from the initial trees.
  Begin();
  return sink({coded.data(), whole});
}

// Inlined into the loop over the data, so that the writer stays in registers.
[[gnu::always_inline]] inline void SplayEncoder::EmitSymbol(int symbol, CodeWriter& writer) {
  std::int16_t* const tree = children.get() + static_cast<std::size_t>(state) * kChildSlots;
  std::int16_t* const treeUp = up.get() + static_cast<std::size_t>(state) * kParentEntries;
  const int leaf = splay_tree::kFirstLeaf + symbol;

  // The path is found from the leaf upwards, so it is laid down from the end
  // of the array; `code` gathers its bits, the root's the highest, as long
  // as they fit.
  std::uint16_t path[kMaxDepth];
  std::uint16_t* fromRoot = path + kMaxDepth;
  std::uint64_t code = 0;
  int depth = 0;
  const std::size_t rootSlots = splay_tree::SlotOf(splay_tree::kRoot, 0);
  std::size_t slot = treeUp[leaf];
  for (;;) {
    const auto side = static_cast<unsigned>(slot & 1);
    *--fromRoot = static_cast<std::uint16_t>(slot);
    code |= std::uint64_t{side} << (depth & 63);
    ++depth;
    const std::size_t parentSlots = slot & ~std::size_t{1};
    if (parentSlots == rootSlots) break;
    slot = SlotHolding(treeUp, parentSlots);
  }

  writer.MakeRoomForACode();
  if (depth <= kMaxBitsAtOnce) {
    writer.Put(code, depth);
  } else {
    for (int i = 0; i < depth; ++i) writer.Put(fromRoot[i] & 1u, 1);
  }
  splay_tree::SplayAlongPath(tree, treeUp, fromRoot, depth, leaf);
  state = symbol % States;
}

std::vector<std::uint8_t> SplayEncode(std::span<const std::uint8_t> data) {
  return SplayEncoder().Encode(data);
}
