#include "codec/byte_unscrambler.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "codec/content_key.h"

namespace {

// The constant behind the content key, set by the build (writer and reader
// are built with the same value).
inline constexpr std::uint32_t kContentKeyConstant = AMBREL_CONTENT_KEY;
static_assert(AMBREL_CONTENT_KEY <= 0xFFFFFFFFull, "the content key constant must fit in 32 bits");

constexpr int kEmptyKey = -1;

// The key is laid out once as a run of one piece (no longer than the input)
// plus one key length, so that every piece, whatever key byte it starts with,
// finds its key bytes at one offset into the run and the inner loop is a
// plain element-wise operation.
std::unique_ptr<std::uint8_t[]> RepeatedKey(const char* key, std::size_t keyLength,
                                            std::size_t chunkLength) {
  const std::size_t runLength = chunkLength + keyLength;
  auto run = std::make_unique_for_overwrite<std::uint8_t[]>(runLength);
  for (std::size_t i = 0; i < runLength; i += keyLength) {
    std::memcpy(run.get() + i, key, std::min(keyLength, runLength - i));
  }
  return run;
}

// Eight bytes per step as one 64-bit word, so that builds without vector
// instructions (the 32-bit one) still go several bytes at a time. Each byte
// gets its top bit set before the subtraction, which therefore never borrows
// across bytes; the XOR afterwards gives each byte its true top bit.
std::uint64_t UnscrambleWord(std::uint64_t stored, std::uint64_t key) {
  constexpr std::uint64_t kTopBits = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const std::uint64_t x = stored ^ key;
  return ((x | kTopBits) - kOnes) ^ (~x & kTopBits);
}

void UnscrambleChunk(const std::uint8_t* __restrict in, const std::uint8_t* __restrict key,
                     std::uint8_t* __restrict out, std::size_t n) {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  std::size_t i = 0;
  for (; i + kWord <= n; i += kWord) {
    std::uint64_t stored;
    std::uint64_t k;
    std::memcpy(&stored, in + i, kWord);
    std::memcpy(&k, key + i, kWord);
    const std::uint64_t plain = UnscrambleWord(stored, k);
    std::memcpy(out + i, &plain, kWord);
  }
  for (; i < n; ++i) out[i] = UnscrambleByte(in[i], key[i]);
}

}  // namespace

const char* ContentKey() {
  static const NarrowBuffer key = [] {
    NarrowBuffer text;
    text.Format("%X", static_cast<unsigned>(kContentKeyConstant));
    return text;
  }();
  return key.Text();
}

std::uint8_t ByteUnscrambler::NextKeyByte() {
  const char* text = keyText.Text();
  if (text[0] == 0) throw kEmptyKey;
  // The index only ever steps by one from 0, so reaching the terminator is
  // reaching the length of the key.
  if (text[keyIndex] == 0) keyIndex = 0;
  return static_cast<std::uint8_t>(text[keyIndex++]);
}

StreamUnscrambler::StreamUnscrambler(const char* keyText, std::size_t longestPiece)
    : keyLength(keyText == nullptr ? 0 : std::strlen(keyText)) {
  if (keyLength == 0) throw kEmptyKey;
  keyRun = RepeatedKey(keyText, keyLength, std::min(longestPiece, kPieceBytes));
}

void StreamUnscrambler::Unscramble(std::span<const std::uint8_t> stored,
                                   std::uint8_t* plain) noexcept {
  UnscrambleChunk(stored.data(), keyRun.get() + keyPhase, plain, stored.size());
  keyPhase = (keyPhase + stored.size()) % keyLength;
}

void Unscramble(MemoryStream& input, MemoryStream& output, const char* keyText) {
  const std::uint64_t begin = input.Position();
  const std::uint64_t end = input.Size();
  if (begin >= end) return;

  // Small streams are the common case: a run as long as the input will do.
  StreamUnscrambler unscrambler(keyText, static_cast<std::size_t>(std::min<std::uint64_t>(
                                             StreamUnscrambler::kPieceBytes, end - begin)));
  std::uint8_t chunk[StreamUnscrambler::kPieceBytes];
  for (std::uint64_t at = begin; at < end;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(StreamUnscrambler::kPieceBytes, end - at));
    // Fetched per chunk: were the output the input itself, appending could
    // move its content.
    unscrambler.Unscramble({input.Data() + at, n}, chunk);
    if (FAILED(output.Write(chunk, static_cast<ULONG>(n), nullptr))) return;
    at += n;
  }
}

void StreamScrambler::Scramble(std::span<const std::uint8_t> plain, std::uint8_t* stored) {
  for (std::size_t i = 0; i < plain.size(); ++i) {
    stored[i] =
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(plain[i] + 1) ^ key.NextKeyByte());
  }
}

std::vector<std::uint8_t> Scramble(std::span<const std::uint8_t> plain, const char* keyText) {
  std::vector<std::uint8_t> stored(plain.size());
  StreamScrambler(keyText).Scramble(plain, stored.data());
  return stored;
}
