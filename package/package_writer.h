// The authoring side of packages, for tests and tools: encodes a settings
// record and content streams exactly as the handler reads them, and writes
// whole package files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

// How a content stream's payload is stored.
enum class StreamEncoding { None, Scramble, Compress, Both };

// What a package's "_settings" stream carries. The defaults are those the
// reader gives a field it does not find.
struct SettingsValues {
  // Decides, as the reader's format version, how many values are written
  // (see package/settings.h), and, as a decimal number, whether content
  // streams carry a header (from 1.4 on).
  std::u16string versionText;
  // Written ahead of the start file from format version 17 on; the reader
  // drops it.
  std::u16string droppedText;
  std::u16string startFile;
  bool passwordRequired = false;
  std::u16string password;
  std::u16string textA;
  bool flagA = false;
  bool flagB = false;
  std::u16string textB;
  std::u16string textC;
  std::u16string textD;
  bool flagC = true;
  bool flagD = false;
  bool flagE = false;
  std::u16string textE;
  std::u16string textF;
  bool flagF = false;
  bool flagG = false;
  bool flagH = false;
  std::u16string textG;
  std::int32_t integerA = -1;
  std::u16string wideTextA;
};

// Appends settings values in their stored form (16-bit type code, then the
// value), one call per value; the raw calls build damaged sequences.
class SettingsValueWriter {
 public:
  // VT_BSTR: byte count 2 x characters + 2, the UTF-16 text, a 16-bit zero.
  SettingsValueWriter& Text(std::u16string_view text);
  // The same text form under another type code, which the reader converts.
  SettingsValueWriter& TypedText(VARTYPE type, std::u16string_view text);
  // VT_BOOL: -1 for true, 0 for false.
  SettingsValueWriter& Bool(bool value);
  // VT_I4.
  SettingsValueWriter& Int32(std::int32_t value);

  // Raw pieces, little-endian.
  SettingsValueWriter& TypeCode(VARTYPE type);
  SettingsValueWriter& UInt16(std::uint16_t value);
  SettingsValueWriter& UInt32(std::uint32_t value);
  SettingsValueWriter& Raw(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& Bytes() const { return bytes; }
  std::vector<std::uint8_t> Take() { return std::move(bytes); }

 private:
  std::vector<std::uint8_t> bytes;
};

// The value sequence of `values`, before scrambling: every value that the
// format version of `versionText` calls for, and no more.
std::vector<std::uint8_t> EncodeSettingsValues(const SettingsValues& values);

// The stored "_settings" content for a value sequence: scrambled with the
// content key, then splay-coded.
std::vector<std::uint8_t> EncodeSettingsStream(std::span<const std::uint8_t> valueSequence);

// The package version number that decides the content stream format: the
// version text read as a decimal number, as the handler reads it (atof).
double PackageVersionNumber(std::u16string_view versionText);

// The stored bytes of a content stream. From version 1.4 on: a header byte
// for "scrambled", one for "compressed", then the payload, scrambled first
// and splay-coded second as `encoding` asks. Below 1.4 there is no header
// and every payload is both scrambled and compressed, whatever `encoding`
// says.
std::vector<std::uint8_t> EncodeContentStream(double packageVersion,
                                              std::span<const std::uint8_t> plain,
                                              StreamEncoding encoding);

class SplayEncoder;
class StreamScrambler;

// Encodes a content stream as it comes: Begin, Feed for each piece of the
// plain bytes in turn, then Finish, each handing the stored bytes it makes
// to the sink. Together they are EncodeContentStream's of the pieces joined,
// however the plain bytes are split, and what is held between the calls
// stays small. Each call gives false once the sink has refused bytes.
class ContentStreamEncoder {
 public:
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  ContentStreamEncoder(double packageVersion, StreamEncoding encoding);
  ~ContentStreamEncoder();
  ContentStreamEncoder(const ContentStreamEncoder&) = delete;
  ContentStreamEncoder& operator=(const ContentStreamEncoder&) = delete;

  bool Begin(const Sink& sink);
  bool Feed(std::span<const std::uint8_t> plain, const Sink& sink);
  bool Finish(const Sink& sink);

  // How many stored bytes a stream of `plainSize` bytes takes at first
  // sight: room to reserve, not a bound.
  std::size_t StoredSizeGuess(std::size_t plainSize) const;

 private:
  bool hasHeader;
  bool scramble;
  bool compress;
  std::unique_ptr<StreamScrambler> scrambler;
  std::unique_ptr<SplayEncoder> coder;
  std::vector<std::uint8_t> scrambled;  // one part of a piece at a time
};

struct PackageWriterSettings {
  SettingsValues settings;
  // False writes a package without a "_settings" stream (one may still be
  // added raw).
  bool writeSettingsStream = true;
};

// Gathers a package's streams in memory and writes the compound file at
// Commit, sub-storages as the inner paths name them.
class PackageWriter {
 public:
  // `path` is where Commit writes the file (backslashes or slashes).
  PackageWriter(const char16_t* path, const PackageWriterSettings& settings);
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // Adds the stream that `innerPath` names ('/'-separated, sub-storage names
  // first; empty names are skipped, as the handler skips them), encoded for
  // the package's version. STG_E_INVALIDNAME for a path without a name or
  // with a name a compound file cannot hold; STG_E_FILEALREADYEXISTS when a
  // name is taken, in any ASCII letter case, by a stream where a sub-storage
  // is wanted or by anything where a stream is wanted.
  HRESULT AddStream(std::u16string_view innerPath, std::span<const std::uint8_t> plain,
                    StreamEncoding encoding);
  // Adds a stream whose stored bytes are given as they are: damaged content,
  // or a "_settings" stream of one's own.
  HRESULT AddRawStream(std::u16string_view innerPath, std::span<const std::uint8_t> stored);

  // Writes the file, replacing what is at the path. May be called again.
  HRESULT Commit();

 private:
  struct Folder;

  std::u16string path;
  double packageVersion;
  std::unique_ptr<Folder> root;
};
