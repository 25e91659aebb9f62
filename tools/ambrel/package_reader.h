// Reading a package as the tool does it: opened read-only (where an
// exclusive open shuts others out, under the package's named lock, the one
// the handler takes, so a handler in another process waits rather than
// meeting a share violation; natively beside any number of other readers), its settings loaded as
// the handler loads them, its elements listed and its streams decoded the way the handler serves
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/content_stream.h"
#include "package/settings.h"
#include "platform/storage.h"
#include "platform/unique.h"
#include "tools/ambrel/files.h"

class PackageLock;

class PackageReader {
 public:
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;
  ~PackageReader();

  // Null, with `error` saying why, when the file cannot be opened as a
  // compound file.
  static std::unique_ptr<PackageReader> Open(const fs::path& path, std::string& error);
  // A package already opened (a regular file, for reading), shared with
  // other readers of it: how a server that holds its files open reads one.
  // Not offered where files are opened by name alone (Windows).
  static std::unique_ptr<PackageReader> OpenShared(platform::UniqueFd file, std::string& error);
  // The descriptor the package was read from: invalid when it was opened by
  // name alone.
  int Descriptor() const { return file_.Get(); }

  platform::Storage& Root() { return *root_; }
  // The settings as the handler would load them; when the package has no
  // readable "_settings" stream, every field keeps its default and
  // `SettingsProblem` says what is wrong (the handler refuses such a package).
  const PackageSettings& Settings() const { return settings_; }
  const std::string& SettingsProblem() const { return settingsProblem_; }
  // The version text read as a decimal number, as the handler reads it.
  double Version() const { return version_; }
  bool HasHeader() const { return version_ >= kFirstVersionWithHeader; }

 private:
  PackageReader() = default;
  // Reads the settings of the opened root.
  void LoadRootSettings();

  // Held where an exclusive open shuts others out; released after the storage.
  std::unique_ptr<PackageLock> lock_;
  platform::UniqueFd file_;
  std::unique_ptr<platform::Storage> root_;
  PackageSettings settings_;
  std::string settingsProblem_;
  double version_ = 0.0;
};

// The elements of a storage in the order the tool shows them (see
// ElementNameLess).
HRESULT SortedElements(platform::Storage& storage, std::vector<platform::StorageElement>& elements);

// The stored bytes of stream `name` of `storage`; with `maxBytes`, no more
// than that many of them (the stream's start), so that a caller that wants a
// bounded part of a stream never holds all of it.
HRESULT ReadStoredStream(platform::Storage& storage, const std::u16string& name,
                         std::vector<std::uint8_t>& stored, std::uint64_t maxBytes = UINT64_MAX);

// The first stored bytes of a stream, read with the stream left open, so
// that a caller that finds the stream too long to hold can go on decoding
// from where the read stopped instead of reading the start again.
struct StreamStart {
  std::unique_ptr<platform::StorageStream> stream;
  std::vector<std::uint8_t> stored;
  // The read reached the stream's end: `stored` is all of it.
  bool whole = false;
};

// Reads up to `maxBytes` stored bytes of stream `name` of `storage` into
// `start`.
HRESULT ReadStreamStart(platform::Storage& storage, const std::u16string& name,
                        std::uint64_t maxBytes, StreamStart& start);

struct DecodedStream {
  bool hasHeader = false;  // false below version 1.4: both steps apply
  bool scrambled = true;
  bool compressed = true;
  // kCutShort: the stream is damaged and `plain` is what decodes of it.
  DecodeStatus status = DecodeStatus::kComplete;
  std::vector<std::uint8_t> plain;
  // The plain bytes decoded: those of `plain`, or those handed on when they
  // are not kept.
  std::uint64_t plainBytes = 0;
};

// Decodes a content stream's stored bytes as the handler does (see
// DecodeContentStream). A stream cut short decodes as far as it goes, as the
// handler serves it, and `status` says so. False, with `plain` empty, when
// the plain bytes could not all be held.
bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded);

// The same, keeping no more than `maxPlain` plain bytes: a stream that
// decodes to more gives its first `maxPlain` bytes and kOutputFull.
bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded, std::uint64_t maxPlain);

// The same, the plain bytes handed to `put` a piece at a time and not kept;
// a `put` that returns false ends the decoding (kOutputFull). False when the
// decoder's tables could not be had.
bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded, const ContentStreamDecoder::PlainSink& put);

// Reads stream `name` of `storage` a piece at a time and decodes each piece
// as it comes (with `raw`, hands on the stored bytes as they are), giving the
// plain bytes to `put`: what is held is one piece, however long the stream.
// `decoded` gets the header, the status and the count of plain bytes;
// `storedBytes` the stored bytes read. A read that fails ends it with the
// storage's result (what was handed on stays handed on); E_OUTOFMEMORY when
// the decoder's tables could not be had.
HRESULT DecodeStreamInPieces(platform::Storage& storage, const std::u16string& name, double version,
                             bool raw, const ContentStreamDecoder::PlainSink& put,
                             DecodedStream& decoded, std::uint64_t& storedBytes);

// The same for a stream whose start was read already: its bytes are handed
// on first (and released), then the rest is read from where it stopped.
HRESULT DecodeStreamInPieces(StreamStart& start, double version, bool raw,
                             const ContentStreamDecoder::PlainSink& put, DecodedStream& decoded,
                             std::uint64_t& storedBytes);

// A storage result as a short English phrase ("no such file", "not a
// compound file", "access denied", ...).
std::string StorageErrorText(HRESULT hr);
