// The content streams of a package and how they turn back into their plain
// bytes: from a package version on, two flag bytes (scrambled, compressed)
// before the payload; the payload scrambled first and splay-coded second as
// they say, so decoded in the opposite order. Below that version there is no
// header and every payload is both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "codec/byte_unscrambler.h"
#include "codec/decode_status.h"
#include "codec/memory_stream.h"
#include "codec/splay_decoder.h"

// Packages of this version and later start every content stream with the
// two flag bytes.
inline constexpr double kFirstVersionWithHeader = 1.4;
inline constexpr std::size_t kContentHeaderBytes = 2;

struct ContentEncoding {
  bool scrambled = true;
  bool compressed = true;
};

struct ContentHeader {
  bool present = false;  // false below kFirstVersionWithHeader
  ContentEncoding encoding;
  std::size_t size = 0;  // header bytes before the payload (0 to 2)
};

// The header of a stream of a package of `version`: a flag byte of any value
// but 0 is set, and a flag byte that the stream is too short to hold counts
// as set.
ContentHeader ContentHeaderOf(double version, std::span<const std::uint8_t> stored);

struct ContentDecodeResult {
  DecodeStatus status = DecodeStatus::kComplete;
  ContentHeader header;
  std::uint64_t produced = 0;  // plain bytes written
};

// Decodes the stored bytes of a content stream of a package of `version`
// into `plain`, writing no further than its size. kCutShort: the splay code
// ended early (what came before is written, unscrambled if the header asks);
// kOutputFull: `plain` is full and more would follow. Throws std::bad_alloc
// when the decoder's tables cannot be had.
ContentDecodeResult DecodeContentStream(double version, std::span<const std::uint8_t> stored,
                                        std::span<std::uint8_t> plain);

// The same, appending to `plain` at its position; kOutputFull when the
// stream cannot grow.
ContentDecodeResult DecodeContentStream(double version, std::span<const std::uint8_t> stored,
                                        MemoryStream& plain);

// A payload without header, stored as `encoding` says, appended to `plain`
// at its position. The settings stream is one: always both, whatever the
// package's version.
ContentDecodeResult DecodeContentPayload(ContentEncoding encoding,
                                         std::span<const std::uint8_t> payload,
                                         MemoryStream& plain);

// Decodes one content stream as it is read, its stored bytes handed in
// pieces and its plain bytes handed out in pieces of at most kPieceBytes, so
// that what is held is the decoder's tables and one piece, however long the
// stream. It decodes exactly as DecodeContentStream.
class ContentStreamDecoder {
 public:
  static constexpr std::size_t kPieceBytes = StreamUnscrambler::kPieceBytes;
  // Takes each piece of plain bytes; false stops the decoding (kOutputFull).
  using PlainSink = std::function<bool(std::span<const std::uint8_t>)>;

  // A stream of a package of `version`. `storedSize`, when known, lets a
  // small stream lay out no more key than it needs. Throws std::bad_alloc
  // when the decoder's tables cannot be had.
  explicit ContentStreamDecoder(double version, std::uint64_t storedSize = UINT64_MAX);
  // A payload without header, stored as `encoding` says.
  explicit ContentStreamDecoder(ContentEncoding encoding, std::uint64_t storedSize = UINT64_MAX);
  ContentStreamDecoder(const ContentStreamDecoder&) = delete;
  ContentStreamDecoder& operator=(const ContentStreamDecoder&) = delete;

  // Decodes the next piece of stored bytes; `last` when no more follow.
  // kNeedsInput: the piece is used up, call again with the next one. Once the
  // stream is over (kComplete, kCutShort, kOutputFull) later calls return
  // that status and decode nothing; stored bytes after the end are ignored.
  DecodeStatus Feed(std::span<const std::uint8_t> stored, bool last, const PlainSink& put);

  // The header, as far as it has been read (all of it once the stream is
  // over), and the plain bytes handed out so far.
  const ContentHeader& Header() const { return header_; }
  std::uint64_t Produced() const { return produced_; }

 private:
  DecodeStatus FeedPayload(std::span<const std::uint8_t> payload, bool last, const PlainSink& put);
  DecodeStatus CopyPayload(std::span<const std::uint8_t> payload, bool last, const PlainSink& put);
  DecodeStatus ExpandPayload(std::span<const std::uint8_t> payload, bool last,
                             const PlainSink& put);
  // The decoder, unscrambler and buffers the header's encoding asks for.
  void BeginPayload();
  bool Hand(const std::uint8_t* bytes, std::size_t count, const PlainSink& put);
  // The header byte at `index` (0 or 1) taken from the stored bytes.
  void TakeHeaderByte(std::size_t index, std::uint8_t value);

  ContentHeader header_;
  std::uint64_t storedSize_;
  std::size_t headerSeen_ = 0;  // header bytes read so far
  bool begun_ = false;          // the header is over
  bool payloadBegun_ = false;   // the payload's decoder is laid out
  std::optional<DecodeStatus> ended_;
  std::unique_ptr<SplayDecoder> splay_;
  std::optional<StreamUnscrambler> unscrambler_;
  std::unique_ptr<std::uint8_t[]> decoded_;
  std::unique_ptr<std::uint8_t[]> plain_;
  std::size_t longest_ = kPieceBytes;  // the longest piece unscrambled at once
  std::uint64_t produced_ = 0;
};
