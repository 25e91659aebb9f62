#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "codec/memory_stream.h"
#include "codec/splay_decoder.h"
#include "codec/splay_encoder.h"
#include "tests/codec/plain_splay_coder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Fill(MemoryStream& stream, const Bytes& bytes) {
  if (!bytes.empty()) {
    ASSERT_EQ(stream.Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
  }
  stream.Rewind();
}

Bytes Content(const MemoryStream& stream) {
  const std::uint8_t* data = stream.Data();
  return data == nullptr ? Bytes{} : Bytes(data, data + stream.Size());
}

struct Decoded {
  Bytes output;
  std::uint64_t inputPosition;
  DecodeStatus status;
};

Decoded DecodeWith(SplayDecoder& decoder, const Bytes& input) {
  MemoryStream in(0, 4096, nullptr);
  MemoryStream out(0, 4096, nullptr);
  Fill(in, input);
  const DecodeStatus status = decoder.Decode(in, out);
  return {Content(out), in.Position(), status};
}

Decoded Decode(const Bytes& input, int states = 32) {
  SplayDecoder decoder(states);
  return DecodeWith(decoder, input);
}

// Deterministic bytes; `alphabet` below 256 skews them towards short codes.
Bytes PseudoRandom(std::size_t length, std::uint32_t seed, unsigned alphabet = 256) {
  Bytes bytes(length);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x % alphabet);
  }
  return bytes;
}

struct DecodeCase {
  const char* name;
  Bytes input;
  Bytes output;
  std::uint64_t inputPosition;
  DecodeStatus status;
};

constexpr DecodeStatus kComplete = DecodeStatus::kComplete;
constexpr DecodeStatus kCutShort = DecodeStatus::kCutShort;

TEST(SplayDecoderTest, DecodesHandWorkedInputs) {
  const DecodeCase cases[] = {
      {"empty input", {}, {}, 0, kComplete},
      // Whole codes, but no end symbol after them: the stream was cut.
      {"initial code of 0x41", {0x42}, {0x41}, 1, kCutShort},
      {"next state has its initial tree", {0x42, 0x43}, {0x41, 0x42}, 2, kCutShort},
      {"nine zero bits reach symbol 255", {0x00, 0x00}, {0xFF}, 2, kCutShort},
      {"end symbol first", {0x00, 0x80}, {}, 2, kComplete},
      // Symbol 0 leaves state 0 in state 0, whose splayed tree now codes it as 1111.
      {"splay towards the left", {0x01, 0xF0}, {0x00, 0x00}, 2, kCutShort},
      // 254 goes to state 30, 0 back to state 0, whose tree now codes 254 as 0000.
      {"splay towards the right", {0xFF, 0x01, 0x00}, {0xFE, 0x00, 0xFE}, 3, kCutShort},
      {"code cut by the end of input", {0x42, 0x00}, {0x41}, 2, kCutShort},
      {"data after the end symbol", {0x42, 0x00, 0x80, 0x55, 0x66}, {0x41}, 3, kComplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = Decode(c.input);
    EXPECT_EQ(decoded.output, c.output);
    EXPECT_EQ(decoded.inputPosition, c.inputPosition);
    EXPECT_EQ(decoded.status, c.status);
  }
}

TEST(SplayDecoderTest, StateCountChoosesTheNextTree) {
  // 3 mod 3 returns to the splayed tree of state 0; 3 mod 32 goes to a fresh one.
  EXPECT_EQ(Decode({0x04, 0xF0}, 3).output, (Bytes{3, 3}));
  EXPECT_EQ(Decode({0x04, 0xF0}, 32).output, (Bytes{3, 0xEF}));
  EXPECT_EQ(SplayDecoder(0).StateCount(), 32);
  EXPECT_EQ(SplayDecoder(-5).StateCount(), 32);
  SplayDecoder decoder(7);
  decoder.Init(-1);
  EXPECT_EQ(decoder.StateCount(), 32);
}

TEST(SplayDecoderTest, StartsAtInputPositionAndAppendsAtOutputPosition) {
  MemoryStream in(0, 4096, nullptr);
  MemoryStream out(0, 4096, nullptr);
  Fill(in, {0xAA, 0xBB, 0x42, 0x43});
  in.SetPosition(2);
  Fill(out, {'x', 'y'});
  out.SetPosition(2);
  SplayDecoder().Decode(in, out);
  EXPECT_EQ(Content(out), (Bytes{'x', 'y', 0x41, 0x42}));
  EXPECT_EQ(out.Position(), 4u);
  EXPECT_EQ(in.Position(), 4u);
}

TEST(SplayDecoderTest, PositionAtOrPastTheEndDecodesNothing) {
  MemoryStream in(0, 4096, nullptr);
  MemoryStream out(0, 4096, nullptr);
  Fill(in, {0x42});
  in.SetPosition(5);
  SplayDecoder().Decode(in, out);
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(in.Position(), 5u);
}

TEST(SplayDecoderTest, StreamDecodedIntoItselfIsLeftAlone) {
  MemoryStream stream(0, 4096, nullptr);
  Fill(stream, {0x42, 0x43});
  EXPECT_EQ(SplayDecoder().Decode(stream, stream), DecodeStatus::kOutputFull);
  EXPECT_EQ(Content(stream), (Bytes{0x42, 0x43}));
  EXPECT_EQ(stream.Position(), 0u);
}

TEST(SplayDecoderTest, FreshDecodersAgreeOnTheSameStream) {
  const Bytes data = PseudoRandom(20000, 7, 40);
  const Bytes encoded = SplayEncode(data);
  EXPECT_EQ(Decode(encoded).output, data);
  EXPECT_EQ(Decode(encoded).output, data);
}

// Decodes the encoder's output and checks it gives the data back whole, the
// input position ends just past the byte that completed the end symbol, the
// stream without its last byte is cut short, and a guard byte is appended
// only where the data would otherwise lose bytes.
void ExpectRoundTrip(const Bytes& data, int* guardBytes = nullptr) {
  SplayEncoder encoder;
  const Bytes encoded = encoder.Encode(data);
  const Decoded decoded = Decode(encoded);
  ASSERT_EQ(decoded.output, data);
  EXPECT_EQ(decoded.status, kComplete);
  EXPECT_EQ(Decode(Bytes(encoded.begin(), encoded.end() - 1)).status, kCutShort);
  const bool guarded = encoder.AppendedGuardByte();
  EXPECT_EQ(decoded.inputPosition, encoded.size() - (guarded ? 1 : 0));
  if (!guarded) return;
  if (guardBytes != nullptr) ++*guardBytes;
  EXPECT_EQ(encoded.back(), 0);
  const Bytes unguarded(encoded.begin(), encoded.end() - 1);
  const Bytes shortened = Decode(unguarded).output;
  ASSERT_LT(shortened.size(), data.size());
  EXPECT_TRUE(std::equal(shortened.begin(), shortened.end(), data.begin()));
}

// Output spans of every few sizes, the decoder going on after each full one,
// give the bytes and the ending of one decode into ample room; a byte that
// found no room comes first in the next span.
TEST(SplayDecoderTest, GoesOnWhereAFullOutputStoppedIt) {
  const Bytes data = PseudoRandom(5000, 3, 30);
  const Bytes encoded = SplayEncode(data);
  const Bytes cut(encoded.begin(), encoded.begin() + encoded.size() / 2);
  for (const Bytes* input : {&encoded, &cut}) {
    const Decoded ample = Decode(*input);
    for (const std::size_t room : {1u, 2u, 7u, 4096u}) {
      SCOPED_TRACE(testing::Message() << "room " << room << ", input " << input->size());
      SplayDecoder decoder;
      std::span<const std::uint8_t> rest(*input);
      Bytes output;
      Bytes piece(room);
      SplayDecoder::Result result;
      do {
        result = decoder.Decode(rest, piece);
        ASSERT_LE(result.produced, room);
        if (result.status == DecodeStatus::kOutputFull) {
          ASSERT_EQ(result.produced, room);
        }
        output.insert(output.end(), piece.begin(), piece.begin() + result.produced);
        rest = rest.subspan(result.consumed);
      } while (result.status == DecodeStatus::kOutputFull);
      EXPECT_EQ(output, ample.output);
      EXPECT_EQ(result.status, ample.status);
      EXPECT_EQ(input->size() - rest.size(), ample.inputPosition);
      // The stream is over: a further call takes and gives nothing.
      const SplayDecoder::Result after = decoder.Decode(*input, piece);
      EXPECT_EQ(after.status, ample.status);
      EXPECT_EQ(after.consumed + after.produced, 0u);
    }
  }
  // No room at all: nothing is taken that would be lost.
  SplayDecoder decoder;
  const SplayDecoder::Result none = decoder.Decode(encoded, {});
  EXPECT_EQ(none.status, DecodeStatus::kOutputFull);
  EXPECT_EQ(none.produced, 0u);
  Bytes one(1);
  const SplayDecoder::Result first = decoder.Decode(std::span(encoded).subspan(none.consumed), one);
  EXPECT_EQ(first.produced, 1u);
  EXPECT_EQ(one[0], data[0]);
}

TEST(SplayCodecTest, RoundTripsShapedData) {
  Bytes everyValue(256);
  for (int i = 0; i < 256; ++i) everyValue[i] = static_cast<std::uint8_t>(i);
  Bytes everyValueTwiceDown;
  for (int round = 0; round < 2; ++round) {
    for (int i = 255; i >= 0; --i) everyValueTwiceDown.push_back(static_cast<std::uint8_t>(i));
  }
  Bytes mixedRuns;
  for (int i = 0; i < 64; ++i) mixedRuns.insert(mixedRuns.end(), i * 3 % 50 + 1, i * 37 % 256);

  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"byte 0x00", {0x00}},
      {"byte 0xFF", {0xFF}},
      {"byte 0x41", {0x41}},
      {"every value", everyValue},
      {"every value twice, descending", everyValueTwiceDown},
      {"run of zeros", Bytes(10000, 0x00)},
      {"run of 0xFF", Bytes(10000, 0xFF)},
      {"run of 'a'", Bytes(3000, 'a')},
      {"runs of varied lengths", mixedRuns},
      {"long pseudo-random", PseudoRandom(200000, 99)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRoundTrip(c.data);
  }
}

TEST(SplayCodecTest, RoundTripsEveryShortLengthWithAndWithoutGuardByte) {
  int guardBytes = 0;
  int encodings = 0;
  for (std::size_t length = 1; length <= 300; ++length) {
    for (const unsigned alphabet : {2u, 5u, 26u, 256u}) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", alphabet " << alphabet);
      ExpectRoundTrip(PseudoRandom(length, static_cast<std::uint32_t>(length), alphabet),
                      &guardBytes);
      ++encodings;
    }
  }
  // Skewed data gives short codes, so both endings must have been met.
  EXPECT_GT(guardBytes, 0);
  EXPECT_LT(guardBytes, encodings);
}

TEST(SplayCodecTest, RoundTripsAndCompressesText) {
  static const char* const kWords[] = {"the",  "package", "stream", "of",     "a",
                                       "page", "browser", "shows",  "and",    "its",
                                       "tree", "code",    "data",   "symbol", "with"};
  std::string text;
  std::uint32_t x = 12345;
  while (text.size() < 300000) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % std::size(kWords)];
    text += (x >> 8) % 11 == 0 ? ".\n" : " ";
  }
  const Bytes data(text.begin(), text.end());
  ExpectRoundTrip(data);
  EXPECT_LT(SplayEncode(data).size(), data.size() * 3 / 4);
}

// Text shaped like the pages that packages mostly hold.
Bytes PageText(std::size_t length) {
  static const char* const kPieces[] = {"<p class=\"note\">",
                                        "</p>\n",
                                        "<a href=\"page",
                                        ".htm\">",
                                        "</a>",
                                        " the ",
                                        "stream",
                                        " of ",
                                        "<div id=\"toc\">",
                                        "</div>\n",
                                        "chapter",
                                        " 42 "};
  std::string text;
  std::uint32_t x = 2024;
  while (text.size() < length) {
    x = x * 1103515245u + 12345u;
    text += kPieces[(x >> 16) % std::size(kPieces)];
  }
  text.resize(length);
  return Bytes(text.begin(), text.end());
}

// Decodes `input` handed in pieces of `piece` bytes into output spans of
// `room` bytes, as a stream read from storage is.
Decoded DecodeInPieces(const Bytes& input, std::size_t piece, std::size_t room) {
  SplayDecoder decoder;
  Decoded decoded{{}, 0, DecodeStatus::kNeedsInput};
  Bytes span(room);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(piece, input.size() - at);
    const bool last = at + n == input.size();
    std::span<const std::uint8_t> rest(input.data() + at, n);
    SplayDecoder::Result result;
    do {
      result = decoder.Decode(rest, span, !last);
      decoded.output.insert(decoded.output.end(), span.begin(), span.begin() + result.produced);
      rest = rest.subspan(result.consumed);
      decoded.inputPosition += result.consumed;
    } while (result.status == DecodeStatus::kOutputFull);
    decoded.status = result.status;
    at += n;
  } while (decoded.status == DecodeStatus::kNeedsInput && at < input.size());
  return decoded;
}

// The tuned coder against the plain reading of the algorithm: the encoder
// writes the same bytes, and each decoder expands the other's output.
TEST(SplayCodecTest, AgreesWithThePlainReadingOnEncodedData) {
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"page text", PageText(300000)},
      {"short page text", PageText(70)},
      {"skewed pseudo-random", PseudoRandom(100000, 5, 12)},
      {"pseudo-random", PseudoRandom(100000, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes encoded = SplayEncode(c.data);
    ASSERT_EQ(encoded, plain_splay::Encode(c.data));
    const Decoded decoded = Decode(encoded);
    EXPECT_EQ(decoded.output, c.data);
    EXPECT_EQ(decoded.status, kComplete);
    EXPECT_EQ(decoded.inputPosition, plain_splay::Decode(encoded).consumed);
  }
}

// Any bytes at all, cut anywhere and handed in pieces of any size, decode
// to what the plain reading makes of them and stop at the same byte: codes
// across pieces and ends inside a code included.
TEST(SplayCodecTest, AgreesWithThePlainReadingOnArbitraryInput) {
  std::vector<Bytes> inputs;
  for (const std::size_t length : {1u, 2u, 63u, 64u, 65u, 200u, 5000u}) {
    for (const unsigned alphabet : {2u, 256u}) {
      inputs.push_back(
          PseudoRandom(length, static_cast<std::uint32_t>(length + alphabet), alphabet));
    }
  }
  const Bytes pages = SplayEncode(PageText(20000));
  inputs.push_back(pages);
  inputs.emplace_back(pages.begin(), pages.end() - 3);
  for (const Bytes& input : inputs) {
    const plain_splay::Decoded expected = plain_splay::Decode(input);
    const DecodeStatus expectedStatus = expected.reachedEnd ? kComplete : kCutShort;
    for (const auto& [piece, room] : {std::pair<std::size_t, std::size_t>{input.size(), 65536},
                                      {1, 7},
                                      {3, 1},
                                      {1000, 4096},
                                      {16384, 100}}) {
      SCOPED_TRACE(testing::Message()
                   << input.size() << " bytes in pieces of " << piece << " into room for " << room);
      const Decoded decoded = DecodeInPieces(input, piece, room);
      EXPECT_EQ(decoded.output, expected.output);
      EXPECT_EQ(decoded.inputPosition, expected.consumed);
      // A cut stream whose last bits hold the end code counts as whole.
      if (expectedStatus == kComplete) {
        EXPECT_EQ(decoded.status, kComplete);
      }
    }
  }
}

}  // namespace

namespace {

// The coded bytes of `data` fed in pieces of `piece` bytes, as one stream.
Bytes EncodedInPieces(SplayEncoder& encoder, const Bytes& data, std::size_t piece) {
  Bytes coded;
  const SplayEncoder::Sink append = [&coded](std::span<const std::uint8_t> bytes) {
    coded.insert(coded.end(), bytes.begin(), bytes.end());
    return true;
  };
  encoder.Begin();
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(
        encoder.Feed(std::span(data).subspan(at, std::min(piece, data.size() - at)), append));
  }
  EXPECT_TRUE(encoder.Finish(append));
  return coded;
}

// However a stream is split, its pieces code to the bytes the plain reading
// gives for the whole, the guard byte at the end included or left out
// alike; one encoder codes stream after stream so.
TEST(SplayCodecTest, AStreamInPiecesCodesAsTheWhole) {
  std::vector<Bytes> inputs = {{}, {0x41}, PageText(150000), PseudoRandom(140000, 7)};
  // Short skewed streams meet both endings.
  for (std::size_t length = 1; length <= 40; ++length) {
    inputs.push_back(PseudoRandom(length, static_cast<std::uint32_t>(length), 5));
  }
  int guarded = 0;
  SplayEncoder encoder;
  for (const Bytes& data : inputs) {
    SCOPED_TRACE(testing::Message() << "length " << data.size());
    const Bytes expected = plain_splay::Encode(data);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000},
                                    std::size_t{65536}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece);
      if (data.size() > 20000 && piece < 1000) continue;
      ASSERT_EQ(EncodedInPieces(encoder, data, piece), expected);
      EXPECT_EQ(encoder.Encode(data), expected);
    }
    guarded += encoder.AppendedGuardByte() ? 1 : 0;
  }
  EXPECT_GT(guarded, 0);
  EXPECT_LT(guarded, static_cast<int>(inputs.size()));
}

// A sink that refuses stops the coding there, and a stream begun again
// afterwards codes as if the refused one had never been.
TEST(SplayCodecTest, ARefusingSinkStopsTheStream) {
  const Bytes data = PageText(200000);
  SplayEncoder encoder;
  int calls = 0;
  const SplayEncoder::Sink refuseSecond = [&calls](std::span<const std::uint8_t>) {
    return ++calls < 2;
  };
  encoder.Begin();
  EXPECT_FALSE(encoder.Feed(data, refuseSecond));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(EncodedInPieces(encoder, data, 4096), plain_splay::Encode(data));
}

}  // namespace
