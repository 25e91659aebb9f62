#include "codec/content_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/splay_decoder.h"

namespace {

constexpr std::size_t kPieceBytes = StreamUnscrambler::kPieceBytes;

// Where plain bytes go: a span of fixed size.
class SpanSink {
 public:
  explicit SpanSink(std::span<std::uint8_t> room) : next_(room.data()), left_(room.size()) {}
  // Stores what fits; false when not all of it did.
  bool Put(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t fits = std::min(count, left_);
    if (fits != 0) std::memcpy(next_, bytes, fits);
    next_ += fits;
    left_ -= fits;
    produced_ += fits;
    return fits == count;
  }
  std::uint64_t Produced() const { return produced_; }

 private:
  std::uint8_t* next_;
  std::size_t left_;
  std::uint64_t produced_ = 0;
};

// Where plain bytes go: a memory stream that grows as long as it can.
class StreamSink {
 public:
  explicit StreamSink(MemoryStream& stream) : stream_(stream) {}
  bool Put(const std::uint8_t* bytes, std::size_t count) {
    // Pieces are far below the 32-bit count of a Write.
    if (count == 0) return true;
    if (FAILED(stream_.Write(bytes, static_cast<ULONG>(count), nullptr))) return false;
    produced_ += count;
    return true;
  }
  std::uint64_t Produced() const { return produced_; }

 private:
  MemoryStream& stream_;
  std::uint64_t produced_ = 0;
};

// The payload as it is stored: copied, or unscrambled, piece by piece.
template <typename Sink>
DecodeStatus CopyPayload(std::span<const std::uint8_t> payload, bool scrambled, Sink& sink) {
  if (payload.empty()) return DecodeStatus::kComplete;
  if (!scrambled) {
    for (std::size_t at = 0; at < payload.size(); at += kPieceBytes) {
      const std::size_t n = std::min(kPieceBytes, payload.size() - at);
      if (!sink.Put(payload.data() + at, n)) return DecodeStatus::kOutputFull;
    }
    return DecodeStatus::kComplete;
  }
  StreamUnscrambler unscrambler(ContentKey(), payload.size());
  std::uint8_t plain[kPieceBytes];
  for (std::size_t at = 0; at < payload.size(); at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, payload.size() - at);
    unscrambler.Unscramble(payload.subspan(at, n), plain);
    if (!sink.Put(plain, n)) return DecodeStatus::kOutputFull;
  }
  return DecodeStatus::kComplete;
}

// The payload splay-decoded a piece at a time, each piece unscrambled as it
// comes when the payload is also scrambled.
template <typename Sink>
DecodeStatus ExpandPayload(std::span<const std::uint8_t> payload, bool scrambled, Sink& sink) {
  SplayDecoder decoder(SplayDecoder::DefaultStates);
  std::optional<StreamUnscrambler> unscrambler;
  if (scrambled) unscrambler.emplace(ContentKey());
  std::uint8_t decoded[kPieceBytes];
  std::uint8_t plain[kPieceBytes];
  for (;;) {
    const SplayDecoder::Result result = decoder.Decode(payload, decoded);
    payload = payload.subspan(result.consumed);
    const std::uint8_t* piece = decoded;
    if (unscrambler && result.produced != 0) {
      unscrambler->Unscramble({decoded, result.produced}, plain);
      piece = plain;
    }
    if (!sink.Put(piece, result.produced)) return DecodeStatus::kOutputFull;
    if (result.status != DecodeStatus::kOutputFull) return result.status;
  }
}

template <typename Sink>
DecodeStatus DecodePayload(ContentEncoding encoding, std::span<const std::uint8_t> payload,
                           Sink& sink) {
  return encoding.compressed ? ExpandPayload(payload, encoding.scrambled, sink)
                             : CopyPayload(payload, encoding.scrambled, sink);
}

template <typename Sink>
ContentDecodeResult Decode(double version, std::span<const std::uint8_t> stored, Sink& sink) {
  ContentDecodeResult result;
  result.header = ContentHeaderOf(version, stored);
  result.status = DecodePayload(result.header.encoding, stored.subspan(result.header.size), sink);
  result.produced = sink.Produced();
  return result;
}

}  // namespace

ContentHeader ContentHeaderOf(double version, std::span<const std::uint8_t> stored) {
  ContentHeader header;
  if (version < kFirstVersionWithHeader) return header;
  header.present = true;
  header.size = std::min(kContentHeaderBytes, stored.size());
  if (header.size >= 1) header.encoding.scrambled = stored[0] != 0;
  if (header.size >= 2) header.encoding.compressed = stored[1] != 0;
  return header;
}

ContentDecodeResult DecodeContentStream(double version, std::span<const std::uint8_t> stored,
                                        std::span<std::uint8_t> plain) {
  SpanSink sink(plain);
  return Decode(version, stored, sink);
}

ContentDecodeResult DecodeContentStream(double version, std::span<const std::uint8_t> stored,
                                        MemoryStream& plain) {
  StreamSink sink(plain);
  return Decode(version, stored, sink);
}

ContentDecodeResult DecodeContentPayload(ContentEncoding encoding,
                                         std::span<const std::uint8_t> payload,
                                         MemoryStream& plain) {
  StreamSink sink(plain);
  ContentDecodeResult result;
  result.header.encoding = encoding;
  result.status = DecodePayload(encoding, payload, sink);
  result.produced = sink.Produced();
  return result;
}
