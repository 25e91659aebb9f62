#include "codec/byte_unscrambler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codec/content_key.h"
#include "codec/memory_stream.h"

namespace {

std::vector<std::uint8_t> Content(const MemoryStream& stream) {
  return {stream.Data(), stream.Data() + stream.Size()};
}

void Fill(MemoryStream& stream, const std::vector<std::uint8_t>& bytes) {
  stream.Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
}

// Straight from the definition: byte i uses key byte i mod the key length.
std::vector<std::uint8_t> UnscrambledByDefinition(const std::vector<std::uint8_t>& stored,
                                                  const std::string& key) {
  std::vector<std::uint8_t> plain;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    plain.push_back(UnscrambleByte(stored[i], static_cast<std::uint8_t>(key[i % key.size()])));
  }
  return plain;
}

std::vector<std::uint8_t> PseudoRandomBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 23);
  }
  return bytes;
}

TEST(ByteUnscrambler, UnscrambleByteUndoesTheXorAndTheIncrement) {
  EXPECT_EQ(UnscrambleByte(0x41, 0x41), 0xFF);
  EXPECT_EQ(UnscrambleByte(0x40, 0x41), 0x00);
  EXPECT_EQ(UnscrambleByte(0x00, 0x00), 0xFF);
  EXPECT_EQ(UnscrambleByte(0xFF, 0x39), static_cast<std::uint8_t>((0xFF ^ 0x39) - 1));
}

TEST(ByteUnscrambler, KeyBytesCycleFromTheFirst) {
  ByteUnscrambler key("9E3");
  std::string seen;
  for (int i = 0; i < 7; ++i) seen.push_back(static_cast<char>(key.NextKeyByte()));
  EXPECT_EQ(seen, "9E39E39");
}

TEST(ByteUnscrambler, EmptyKeyThrowsMinusOne) {
  for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
    ByteUnscrambler key(empty);
    try {
      key.NextKeyByte();
      ADD_FAILURE() << "no exception";
    } catch (int code) {
      EXPECT_EQ(code, -1);
    }
  }
}

// Lengths around the internal chunk size and keys of several lengths, so that
// a chunk may begin at any key byte.
TEST(Unscramble, MatchesTheByteByByteDefinition) {
  const std::size_t lengths[] = {1, 2, 63, 64, 65, 16383, 16384, 16385, 40001};
  const char* keys[] = {"A", "9E", "9E3779B9", "0123456789ABCDEFG"};
  for (const char* key : keys) {
    for (std::size_t n : lengths) {
      const auto stored = PseudoRandomBytes(n);
      MemoryStream input(0, 4096, nullptr);
      MemoryStream output(0, 4096, nullptr);
      Fill(input, stored);
      input.Rewind();
      Unscramble(input, output, key);
      ASSERT_EQ(Content(output), UnscrambledByDefinition(stored, key))
          << "key " << key << ", " << n << " bytes";
      EXPECT_EQ(output.Position(), n);
      EXPECT_EQ(input.Position(), 0u);
    }
  }
}

// Every stored byte under every key byte, both in whole words and in the
// bytes after the last whole word.
TEST(Unscramble, EveryByteUnderEveryKeyByte) {
  std::vector<std::uint8_t> stored;
  for (int c = 0; c < 256; ++c) stored.push_back(static_cast<std::uint8_t>(c));
  stored.push_back(0x5A);  // one byte past the last whole word
  for (int k = 1; k < 256; ++k) {
    const std::string key(1, static_cast<char>(k));
    MemoryStream input(0, 4096, nullptr);
    MemoryStream output(0, 4096, nullptr);
    Fill(input, stored);
    input.Rewind();
    Unscramble(input, output, key.c_str());
    ASSERT_EQ(Content(output), UnscrambledByDefinition(stored, key)) << "key byte " << k;
  }
}

TEST(Unscramble, StartsAtTheInputPositionAndAppendsAtTheOutputPosition) {
  const auto stored = PseudoRandomBytes(100);
  MemoryStream input(0, 4096, nullptr);
  MemoryStream output(0, 4096, nullptr);
  Fill(input, stored);
  input.SetPosition(10);
  Fill(output, {0xAA, 0xBB});

  Unscramble(input, output, "KEY");

  // The first byte unscrambled uses the first key byte, wherever it lies.
  const std::vector<std::uint8_t> tail(stored.begin() + 10, stored.end());
  auto expected = UnscrambledByDefinition(tail, "KEY");
  expected.insert(expected.begin(), {0xAA, 0xBB});
  EXPECT_EQ(Content(output), expected);
  EXPECT_EQ(output.Position(), 92u);
  EXPECT_EQ(input.Position(), 10u);
}

TEST(Unscramble, EachStreamStartsAtTheFirstKeyByte) {
  MemoryStream input(0, 4096, nullptr);
  MemoryStream first(0, 4096, nullptr);
  MemoryStream second(0, 4096, nullptr);
  Fill(input, PseudoRandomBytes(5));
  input.Rewind();
  Unscramble(input, first, "ABCD");
  Unscramble(input, second, "ABCD");
  EXPECT_EQ(Content(first), Content(second));
}

TEST(Unscramble, EmptyKeyThrowsOnlyWhenThereIsAByte) {
  MemoryStream input(0, 4096, nullptr);
  MemoryStream output(0, 4096, nullptr);
  EXPECT_NO_THROW(Unscramble(input, output, ""));

  Fill(input, {1, 2, 3});
  input.SetPosition(3);  // nothing left to read
  EXPECT_NO_THROW(Unscramble(input, output, nullptr));

  input.Rewind();
  try {
    Unscramble(input, output, "");
    ADD_FAILURE() << "no exception";
  } catch (int code) {
    EXPECT_EQ(code, -1);
  }
  EXPECT_EQ(output.Size(), 0u);
}

TEST(Scramble, UnscrambleGivesEveryByteValueBack) {
  std::vector<std::uint8_t> plain;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) plain.push_back(static_cast<std::uint8_t>(b));
  }
  for (const char* key : {ContentKey(), "Z", "0123456789"}) {
    const auto stored = Scramble(plain, key);
    ASSERT_EQ(stored.size(), plain.size());
    MemoryStream input(0, 4096, nullptr);
    MemoryStream output(0, 4096, nullptr);
    Fill(input, stored);
    input.Rewind();
    Unscramble(input, output, key);
    EXPECT_EQ(Content(output), plain) << "key " << key;
  }
}

TEST(Scramble, StoresIncrementedByteXorKey) {
  const std::vector<std::uint8_t> plain = {0x00, 0xFF, 0x41};
  EXPECT_EQ(Scramble(plain, "AB"), (std::vector<std::uint8_t>{0x01 ^ 'A', 0x00 ^ 'B', 0x42 ^ 'A'}));
  EXPECT_TRUE(Scramble({}, "").empty());
  EXPECT_THROW(Scramble(plain, ""), int);
}

TEST(ContentKey, IsTheConstantInUppercaseHexadecimal) {
  const char* key = ContentKey();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(ContentKey(), key) << "built once";
  const std::size_t length = std::strlen(key);
  EXPECT_GE(length, 1u);
  EXPECT_LE(length, 8u);
  EXPECT_EQ(std::strspn(key, "0123456789ABCDEF"), length);
  // Without leading zeros: formatting the value again gives the same text.
  const unsigned long value = std::strtoul(key, nullptr, 16);
  NarrowBuffer again;
  EXPECT_STREQ(again.Format("%lX", value), key);
}

}  // namespace

namespace {

// Pieces of any size, the longest as long as a piece may be, carry the key
// on from one to the next: the bytes come out as from the definition.
TEST(ByteUnscrambler, AStreamInPiecesKeepsTheKeyGoing) {
  const std::string key = "9E3779B";
  const std::vector<std::uint8_t> stored = PseudoRandomBytes(3 * StreamUnscrambler::kPieceBytes);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{5}, std::size_t{4096}, StreamUnscrambler::kPieceBytes}) {
    SCOPED_TRACE(piece);
    StreamUnscrambler unscrambler(key.c_str(), piece);
    std::vector<std::uint8_t> plain(stored.size());
    for (std::size_t at = 0; at < stored.size(); at += piece) {
      const std::size_t n = std::min(piece, stored.size() - at);
      unscrambler.Unscramble(std::span(stored).subspan(at, n), plain.data() + at);
    }
    EXPECT_EQ(plain, UnscrambledByDefinition(stored, key));
  }
  EXPECT_THROW(StreamUnscrambler(""), int);
}

}  // namespace

namespace {

// Pieces of any size, scrambled in place or not, keep the key going: the
// stored bytes are those of the whole, and they unscramble back.
TEST(Scramble, AStreamInPiecesStoresTheWholesBytes) {
  const std::string key = "9E3779B";
  const std::vector<std::uint8_t> plain = PseudoRandomBytes(70000);
  const std::vector<std::uint8_t> whole = Scramble(plain, key.c_str());
  EXPECT_EQ(UnscrambledByDefinition(whole, key), plain);
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    StreamScrambler scrambler(key.c_str());
    std::vector<std::uint8_t> stored = plain;
    for (std::size_t at = 0; at < stored.size(); at += piece) {
      const std::size_t n = std::min(piece, stored.size() - at);
      scrambler.Scramble(std::span(stored).subspan(at, n), stored.data() + at);
    }
    EXPECT_EQ(stored, whole);
  }
}

}  // namespace
