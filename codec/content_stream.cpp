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

template <typename Sink>
ContentDecodeResult DecodeWhole(ContentStreamDecoder& decoder, std::span<const std::uint8_t> stored,
                                Sink& sink) {
  ContentDecodeResult result;
  result.status = decoder.Feed(stored, true, [&](std::span<const std::uint8_t> piece) {
    return sink.Put(piece.data(), piece.size());
  });
  result.header = decoder.Header();
  result.produced = sink.Produced();
  return result;
}

template <typename Sink>
ContentDecodeResult Decode(double version, std::span<const std::uint8_t> stored, Sink& sink) {
  ContentStreamDecoder decoder(version, stored.size());
  return DecodeWhole(decoder, stored, sink);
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
  ContentStreamDecoder decoder(encoding, payload.size());
  return DecodeWhole(decoder, payload, sink);
}

ContentStreamDecoder::ContentStreamDecoder(double version, std::uint64_t storedSize)
    : storedSize_(storedSize) {
  header_.present = version >= kFirstVersionWithHeader;
  begun_ = !header_.present;
}

ContentStreamDecoder::ContentStreamDecoder(ContentEncoding encoding, std::uint64_t storedSize)
    : storedSize_(storedSize) {
  header_.encoding = encoding;
  begun_ = true;
}

void ContentStreamDecoder::TakeHeaderByte(std::size_t index, std::uint8_t value) {
  (index == 0 ? header_.encoding.scrambled : header_.encoding.compressed) = value != 0;
  header_.size = ++headerSeen_;
}

DecodeStatus ContentStreamDecoder::Feed(std::span<const std::uint8_t> stored, bool last,
                                        const PlainSink& put) {
  if (ended_) return *ended_;
  while (!begun_ && !stored.empty()) {
    TakeHeaderByte(headerSeen_, stored.front());
    stored = stored.subspan(1);
    begun_ = headerSeen_ == kContentHeaderBytes;
  }
  if (!begun_) {
    if (!last) return DecodeStatus::kNeedsInput;
    // A flag byte that the stream is too short to hold counts as set.
    begun_ = true;
  }
  const DecodeStatus status = FeedPayload(stored, last, put);
  if (status != DecodeStatus::kNeedsInput) ended_ = status;
  return status;
}

void ContentStreamDecoder::BeginPayload() {
  const ContentEncoding& encoding = header_.encoding;
  // Unscrambled pieces are at most as long as the payload when it is copied.
  longest_ = encoding.compressed ? kPieceBytes
                                 : static_cast<std::size_t>(std::min<std::uint64_t>(
                                       kPieceBytes, std::max<std::uint64_t>(storedSize_, 1)));
  if (encoding.compressed) {
    splay_ = std::make_unique<SplayDecoder>(SplayDecoder::DefaultStates);
    decoded_ = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes);
  }
  if (encoding.scrambled) {
    unscrambler_.emplace(ContentKey(), longest_);
    plain_ = std::make_unique_for_overwrite<std::uint8_t[]>(longest_);
  }
}

bool ContentStreamDecoder::Hand(const std::uint8_t* bytes, std::size_t count,
                                const PlainSink& put) {
  if (count == 0) return true;
  produced_ += count;
  return put({bytes, count});
}

DecodeStatus ContentStreamDecoder::FeedPayload(std::span<const std::uint8_t> payload, bool last,
                                               const PlainSink& put) {
  if (!payloadBegun_) {
    // An empty payload needs neither tables nor key.
    if (payload.empty() && last) return DecodeStatus::kComplete;
    if (payload.empty()) return DecodeStatus::kNeedsInput;
    BeginPayload();
    payloadBegun_ = true;
  }
  return header_.encoding.compressed ? ExpandPayload(payload, last, put)
                                     : CopyPayload(payload, last, put);
}

// The payload as it is stored: copied, or unscrambled, piece by piece.
DecodeStatus ContentStreamDecoder::CopyPayload(std::span<const std::uint8_t> payload, bool last,
                                               const PlainSink& put) {
  while (!payload.empty()) {
    const std::size_t n = std::min(longest_, payload.size());
    const std::uint8_t* piece = payload.data();
    if (unscrambler_) {
      unscrambler_->Unscramble(payload.first(n), plain_.get());
      piece = plain_.get();
    }
    if (!Hand(piece, n, put)) return DecodeStatus::kOutputFull;
    payload = payload.subspan(n);
  }
  return last ? DecodeStatus::kComplete : DecodeStatus::kNeedsInput;
}

// The payload splay-decoded a piece at a time, each piece unscrambled as it
// comes when the payload is also scrambled.
DecodeStatus ContentStreamDecoder::ExpandPayload(std::span<const std::uint8_t> payload, bool last,
                                                 const PlainSink& put) {
  for (;;) {
    const SplayDecoder::Result result =
        splay_->Decode(payload, {decoded_.get(), kPieceBytes}, !last);
    payload = payload.subspan(result.consumed);
    const std::uint8_t* piece = decoded_.get();
    if (unscrambler_ && result.produced != 0) {
      unscrambler_->Unscramble({decoded_.get(), result.produced}, plain_.get());
      piece = plain_.get();
    }
    if (!Hand(piece, result.produced, put)) return DecodeStatus::kOutputFull;
    if (result.status != DecodeStatus::kOutputFull) return result.status;
  }
}
