#include "codec/content_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/memory_stream.h"
#include "codec/splay_encoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Varied(std::size_t n) {
  Bytes bytes(n);
  std::uint32_t x = 77;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>((x >> 16) % 40 + 'A');
  }
  return bytes;
}

// The payload as a writer stores it: scrambled first, splay-coded second.
Bytes Payload(const Bytes& plain, bool scrambled, bool compressed) {
  Bytes payload = plain;
  if (scrambled) payload = Scramble(payload, ContentKey());
  if (compressed) payload = SplayEncode(payload);
  return payload;
}

Bytes Joined(Bytes header, const Bytes& payload) {
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

struct Outcome {
  ContentDecodeResult result;
  Bytes plain;
};

Outcome DecodeToStream(double version, const Bytes& stored) {
  MemoryStream out(0, 4096, nullptr);
  Outcome outcome;
  outcome.result = DecodeContentStream(version, stored, out);
  if (out.Size() != 0) outcome.plain.assign(out.Data(), out.Data() + out.Size());
  return outcome;
}

// Every header the versions know, on a stream long enough to take several
// pieces of the decoder: the flags say what the payload went through, a
// flag byte of any non-zero value is set, and below the header's version
// the whole stream is a payload that is both.
TEST(ContentStreamTest, DecodesEachHeaderAsItsFlagsSay) {
  const Bytes plain = Varied(70001);
  const struct {
    double version;
    Bytes header;
    bool scrambled;
    bool compressed;
  } cases[] = {
      {0.0, {}, true, true},           {1.3, {}, true, true},         {1.4, {0, 0}, false, false},
      {1.4, {1, 0}, true, false},      {1.4, {0, 1}, false, true},    {1.4, {1, 1}, true, true},
      {2.0, {0x80, 0xFF}, true, true}, {1.9, {0, 0x02}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << ", header size "
                                    << c.header.size() << ", " << c.scrambled << c.compressed);
    const Bytes stored = Joined(c.header, Payload(plain, c.scrambled, c.compressed));
    const Outcome outcome = DecodeToStream(c.version, stored);
    EXPECT_EQ(outcome.result.status, DecodeStatus::kComplete);
    EXPECT_EQ(outcome.result.header.present, c.version >= kFirstVersionWithHeader);
    EXPECT_EQ(outcome.result.header.size, c.header.size());
    EXPECT_EQ(outcome.result.header.encoding.scrambled, c.scrambled);
    EXPECT_EQ(outcome.result.header.encoding.compressed, c.compressed);
    EXPECT_EQ(outcome.result.produced, plain.size());
    EXPECT_EQ(outcome.plain, plain);
  }
}

// A stream too short for its header: a missing flag byte counts as set, and
// nothing stored decodes to nothing, whole.
TEST(ContentStreamTest, AShortHeaderCountsItsMissingFlagsAsSet) {
  const struct {
    Bytes stored;
    bool scrambled;
    std::size_t headerSize;
  } cases[] = {{{}, true, 0}, {{0}, false, 1}, {{3}, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.size());
    const Outcome outcome = DecodeToStream(1.4, c.stored);
    EXPECT_EQ(outcome.result.status, DecodeStatus::kComplete);
    EXPECT_EQ(outcome.result.header.size, c.headerSize);
    EXPECT_EQ(outcome.result.header.encoding.scrambled, c.scrambled);
    EXPECT_TRUE(outcome.result.header.encoding.compressed);
    EXPECT_TRUE(outcome.plain.empty());
  }
}

// A compressed payload that lost its end decodes as far as it goes and says
// so; one that is not compressed has no end to lose.
TEST(ContentStreamTest, AStreamCutInItsCodeIsCutShort) {
  const Bytes plain = Varied(30000);
  for (const bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled);
    Bytes stored =
        Joined({static_cast<std::uint8_t>(scrambled), 1}, Payload(plain, scrambled, true));
    for (const std::size_t keep : {stored.size() - 1, stored.size() / 2, std::size_t{3}}) {
      SCOPED_TRACE(keep);
      const Outcome outcome = DecodeToStream(1.4, Bytes(stored.begin(), stored.begin() + keep));
      EXPECT_EQ(outcome.result.status, DecodeStatus::kCutShort);
      ASSERT_LE(outcome.plain.size(), plain.size());
      EXPECT_TRUE(std::equal(outcome.plain.begin(), outcome.plain.end(), plain.begin()));
    }
  }
  const Bytes unencoded = Joined({1, 0}, Payload(plain, true, false));
  EXPECT_EQ(DecodeToStream(1.4, Bytes(unencoded.begin(), unencoded.end() - 1)).result.status,
            DecodeStatus::kComplete);
}

// Into a span: exactly the room the plain bytes need decodes whole; less
// room is filled and reported full, whatever the header.
TEST(ContentStreamTest, ASpanOutputIsFilledNoFurtherThanItsSize) {
  const Bytes plain = Varied(40000);
  for (const Bytes& header : {Bytes{0, 0}, Bytes{1, 0}, Bytes{0, 1}, Bytes{1, 1}}) {
    SCOPED_TRACE(testing::Message() << int{header[0]} << int{header[1]});
    const Bytes stored = Joined(header, Payload(plain, header[0] != 0, header[1] != 0));
    for (const std::size_t room :
         {plain.size(), plain.size() - 1, std::size_t{20000}, std::size_t{1}, std::size_t{0}}) {
      SCOPED_TRACE(room);
      Bytes out(room + 8, 0xEE);
      const ContentDecodeResult result =
          DecodeContentStream(1.4, stored, std::span(out).first(room));
      EXPECT_EQ(result.status,
                room == plain.size() ? DecodeStatus::kComplete : DecodeStatus::kOutputFull);
      ASSERT_EQ(result.produced, room);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + room, plain.begin()));
      EXPECT_EQ(out[room], 0xEE) << "written past the span";
    }
  }
}

TEST(ContentStreamTest, AppendsAtTheStreamsPosition) {
  const Bytes plain = Varied(100);
  MemoryStream out(0, 4096, nullptr);
  out.Write("head", 4, nullptr);
  const ContentDecodeResult result =
      DecodeContentStream(1.4, Joined({1, 1}, Payload(plain, true, true)), out);
  EXPECT_EQ(result.produced, plain.size());
  ASSERT_EQ(out.Size(), 4 + plain.size());
  EXPECT_EQ(std::memcmp(out.Data(), "head", 4), 0);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.Data() + 4));
}

// Fed in pieces of any size, as a stream is read, a stream decodes exactly
// as it does whole: the same bytes, header and status, a cut stream
// included, and a code split between two pieces goes on in the second.
TEST(ContentStreamTest, DecodesInPiecesAsItDoesWhole) {
  const Bytes plain = Varied(50000);
  std::vector<std::pair<double, Bytes>> streams;
  for (const Bytes& header : {Bytes{0, 0}, Bytes{1, 0}, Bytes{0, 1}, Bytes{1, 1}})
    streams.emplace_back(1.4, Joined(header, Payload(plain, header[0] != 0, header[1] != 0)));
  streams.emplace_back(1.0, Payload(plain, true, true));
  const Bytes whole = Joined({1, 1}, Payload(plain, true, true));
  streams.emplace_back(1.4, Bytes(whole.begin(), whole.begin() + whole.size() / 2));
  streams.emplace_back(1.4, Bytes{1});
  streams.emplace_back(1.4, Bytes{});
  for (const auto& [version, stored] : streams) {
    const Outcome expected = DecodeToStream(version, stored);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000},
                                    std::size_t{16384}, stored.size() + 1}) {
      SCOPED_TRACE(testing::Message() << "version " << version << ", " << stored.size()
                                      << " stored bytes in pieces of " << piece);
      ContentStreamDecoder decoder(version);
      Bytes got;
      DecodeStatus status = DecodeStatus::kNeedsInput;
      std::size_t at = 0;
      do {
        const std::size_t n = std::min(piece, stored.size() - at);
        status = decoder.Feed(std::span(stored).subspan(at, n), at + n == stored.size(),
                              [&](std::span<const std::uint8_t> bytes) {
                                EXPECT_LE(bytes.size(), ContentStreamDecoder::kPieceBytes);
                                got.insert(got.end(), bytes.begin(), bytes.end());
                                return true;
                              });
        at += n;
      } while (status == DecodeStatus::kNeedsInput && at < stored.size());
      EXPECT_EQ(status, expected.result.status);
      EXPECT_EQ(decoder.Header().size, expected.result.header.size);
      EXPECT_EQ(decoder.Header().encoding.scrambled, expected.result.header.encoding.scrambled);
      EXPECT_EQ(decoder.Header().encoding.compressed, expected.result.header.encoding.compressed);
      EXPECT_EQ(decoder.Produced(), got.size());
      EXPECT_EQ(got, expected.plain);
    }
  }
}

// A sink that takes no more ends the stream there, and later pieces decode
// nothing.
TEST(ContentStreamTest, ASinkThatRefusesEndsTheStream) {
  const Bytes stored = Joined({1, 1}, Payload(Varied(60000), true, true));
  ContentStreamDecoder decoder(1.4);
  int calls = 0;
  const auto refuseSecond = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
  const std::span<const std::uint8_t> all(stored);
  EXPECT_EQ(decoder.Feed(all.first(all.size() / 2), false, refuseSecond),
            DecodeStatus::kOutputFull);
  EXPECT_EQ(decoder.Feed(all.subspan(all.size() / 2), true, refuseSecond),
            DecodeStatus::kOutputFull);
  EXPECT_EQ(calls, 2);
}

}  // namespace
