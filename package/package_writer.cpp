/*
 * Builds packages in two layers. The encoding layer turns settings into a typed value sequence and
 * plain content into stored bytes, scrambling first and splay-coding second. PackageWriter keeps
 * the stored bytes in an in-memory tree of folders, checks names as streams are added, and touches
 * the disk only in Commit, which walks the tree into a compound file. The version text in the
 * settings steers both which settings values are written and how content is encoded, so it is
 * fixed when the writer is constructed.
 */
#include "package/package_writer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/content_stream.h"
#include "codec/splay_encoder.h"
#include "codec/text_buffer.h"
#include "package/inner_path.h"
#include "package/settings.h"
#include "platform/ascii.h"
#include "platform/storage.h"

namespace {

constexpr char16_t kSettingsStreamName[] = u"_settings";
// A true VARIANT_BOOL has all 16 bits set, so Bool(true) stores FF FF after its type code.
constexpr std::int16_t kVariantTrue = -1;

// The version text in the code page the reader sees it in.
NarrowBuffer NarrowVersionText(std::u16string_view versionText) {
  // AssignWide is given a bare pointer, and a view need not end in a zero, so the text is copied
  // into a string that does.
  const std::u16string text(versionText);
  NarrowBuffer narrow;
  narrow.AssignWide(text.c_str());
  return narrow;
}

std::vector<std::uint8_t> Scrambled(std::span<const std::uint8_t> plain) {
  return Scramble(plain, ContentKey());
}

}  // namespace

SettingsValueWriter& SettingsValueWriter::Text(std::u16string_view text) {
  return TypedText(VT_BSTR, text);
}

SettingsValueWriter& SettingsValueWriter::TypedText(VARTYPE type, std::u16string_view text) {
  TypeCode(type);
  // The count is in bytes and includes the closing zero: "1.4" has 3 units, so the count is 8, for
  // 6 bytes of text and 2 of zero.
  UInt32(static_cast<std::uint32_t>(2 * text.size() + 2));
  for (const char16_t unit : text) UInt16(unit);
  return UInt16(0);
}

SettingsValueWriter& SettingsValueWriter::Bool(bool value) {
  TypeCode(VT_BOOL);
  return UInt16(static_cast<std::uint16_t>(value ? kVariantTrue : 0));
}

SettingsValueWriter& SettingsValueWriter::Int32(std::int32_t value) {
  TypeCode(VT_I4);
  return UInt32(static_cast<std::uint32_t>(value));
}

SettingsValueWriter& SettingsValueWriter::TypeCode(VARTYPE type) {
  return UInt16(static_cast<std::uint16_t>(type));
}

SettingsValueWriter& SettingsValueWriter::UInt16(std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  return *this;
}

// Low half first, each half low byte first: 0x12345678 is stored as 78 56 34 12.
SettingsValueWriter& SettingsValueWriter::UInt32(std::uint32_t value) {
  UInt16(static_cast<std::uint16_t>(value));
  return UInt16(static_cast<std::uint16_t>(value >> 16));
}

SettingsValueWriter& SettingsValueWriter::Raw(std::span<const std::uint8_t> raw) {
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  return *this;
}

// The sequence carries type codes but no field names, so the order of these calls and the version
// limits are the format itself. Below version 14 there are 10 values, at 15 there are 14, at 17
// and 18 there are 20, and from 19 on 22. The dropped text sits second, not at the end, so moving
// it would shift every value after it.
std::vector<std::uint8_t> EncodeSettingsValues(const SettingsValues& v) {
  const std::uint32_t version = FormatVersionOf(NarrowVersionText(v.versionText).Text());
  SettingsValueWriter out;
  out.Text(v.versionText);
  if (version >= 17) out.Text(v.droppedText);
  out.Text(v.startFile).Bool(v.passwordRequired).Text(v.password).Text(v.textA);
  out.Bool(v.flagA).Bool(v.flagB).Text(v.textB).Text(v.textC).Text(v.textD);
  if (version >= 14) out.Bool(v.flagC);
  if (version >= 15) out.Bool(v.flagD).Bool(v.flagE).Text(v.textE);
  if (version >= 16) out.Text(v.textF);
  if (version >= 17) out.Bool(v.flagF).Bool(v.flagG).Bool(v.flagH).Text(v.textG);
  if (version >= 19) out.Int32(v.integerA).Text(v.wideTextA);
  return out.Take();
}

std::vector<std::uint8_t> EncodeSettingsStream(std::span<const std::uint8_t> valueSequence) {
  return SplayEncode(Scrambled(valueSequence));
}

double PackageVersionNumber(std::u16string_view versionText) {
  return std::atof(NarrowVersionText(versionText).Text());
}

std::vector<std::uint8_t> EncodeContentStream(double packageVersion,
                                              std::span<const std::uint8_t> plain,
                                              StreamEncoding encoding) {
  ContentStreamEncoder encoder(packageVersion, encoding);
  std::vector<std::uint8_t> stored;
  stored.reserve(encoder.StoredSizeGuess(plain.size()));
  // This sink never refuses bytes, which is why the results of Begin, Feed and Finish can be
  // ignored below.
  const ContentStreamEncoder::Sink append = [&stored](std::span<const std::uint8_t> bytes) {
    stored.insert(stored.end(), bytes.begin(), bytes.end());
    return true;
  };
  encoder.Begin(append);
  encoder.Feed(plain, append);
  encoder.Finish(append);
  return stored;
}

// The members are initialised in the order the class declares them, and `scramble` and `compress`
// read `hasHeader`, so it must stay declared first. With StreamEncoding::None, version 1.3 gives
// no header and both steps on, while 1.4 gives a header of two zero bytes and both steps off.
ContentStreamEncoder::ContentStreamEncoder(double packageVersion, StreamEncoding encoding)
    : hasHeader(packageVersion >= kFirstVersionWithHeader),
      scramble(!hasHeader || encoding == StreamEncoding::Scramble ||
               encoding == StreamEncoding::Both),
      compress(!hasHeader || encoding == StreamEncoding::Compress ||
               encoding == StreamEncoding::Both) {
  if (compress) coder = std::make_unique<SplayEncoder>();
}

// Defined here because the header only forward-declares the scrambler and the coder, and
// unique_ptr needs their full types to delete them.
ContentStreamEncoder::~ContentStreamEncoder() = default;

std::size_t ContentStreamEncoder::StoredSizeGuess(std::size_t plainSize) const {
  // Text, what packages mostly hold, codes to about half its size.
  constexpr std::size_t kHeaderAndSlack = 64;
  // 1000 plain bytes give a guess of 564 when compressed and 1064 when not.
  return (compress ? plainSize / 2 : plainSize) + kHeaderAndSlack;
}

bool ContentStreamEncoder::Begin(const Sink& sink) {
  // The key starts over with each stream.
  if (scramble) scrambler = std::make_unique<StreamScrambler>(ContentKey());
  if (coder) coder->Begin();
  if (!hasHeader) return true;
  // The header goes straight to the sink, neither scrambled nor coded, so that a reader can learn
  // from it which steps to undo.
  const std::uint8_t header[] = {static_cast<std::uint8_t>(scramble ? 1 : 0),
                                 static_cast<std::uint8_t>(compress ? 1 : 0)};
  return sink(header);
}

// An empty piece never reaches the sink directly. After a false result, part of the piece may
// already have been scrambled and handed on, so the stream cannot be resumed by feeding the piece
// again.
bool ContentStreamEncoder::Feed(std::span<const std::uint8_t> plain, const Sink& sink) {
  if (!scramble) return coder ? coder->Feed(plain, sink) : plain.empty() || sink(plain);
  // Scrambled a part at a time, so that a long piece is not held twice.
  constexpr std::size_t kPartBytes = 64 * 1024;
  // 150000 bytes go through as parts of 65536, 65536 and 18928. Each part overwrites `scrambled`,
  // so without a coder the sink must be done with its bytes before it returns.
  while (!plain.empty()) {
    const std::span<const std::uint8_t> part = plain.first(std::min(kPartBytes, plain.size()));
    plain = plain.subspan(part.size());
    scrambled.resize(part.size());
    scrambler->Scramble(part, scrambled.data());
    if (!(coder ? coder->Feed(scrambled, sink) : sink(scrambled))) return false;
  }
  return true;
}

// Without a coder nothing was held back, so there is nothing to flush.
bool ContentStreamEncoder::Finish(const Sink& sink) { return !coder || coder->Finish(sink); }

// One storage of the package in memory, the root included, whose own name stays empty. Folders are
// held by value, so the whole tree goes with the root.
struct PackageWriter::Folder {
  struct Stream {
    std::u16string name;
    std::vector<std::uint8_t> bytes;
  };

  std::u16string name;
  std::vector<Folder> folders;
  std::vector<Stream> streams;

  // The pointer leads into `folders` and is good only until the next NewFolder on this folder,
  // which may move the elements. Since case is ignored, "docs" finds an existing "Docs", and the
  // spelling added first is the one written.
  Folder* FindFolder(std::u16string_view wanted) {
    for (Folder& folder : folders) {
      if (AsciiEqualFolded(folder.name, wanted)) return &folder;
    }
    return nullptr;
  }
  bool HasStream(std::u16string_view wanted) const {
    for (const Stream& stream : streams) {
      if (AsciiEqualFolded(stream.name, wanted)) return true;
    }
    return false;
  }

  // Streams and sub-storages of one storage share a single set of names, so both lists are
  // searched.
  bool Holds(std::u16string_view wanted) {
    return HasStream(wanted) || FindFolder(wanted) != nullptr;
  }
  Folder& NewFolder(const std::u16string& wanted) {
    folders.push_back(Folder{wanted, {}, {}});
    return folders.back();
  }
  void NewStream(const std::u16string& wanted, std::vector<std::uint8_t> bytes) {
    streams.push_back(Stream{wanted, std::move(bytes)});
  }

  // Streams first, then each sub-storage, finished before the next begins:
  // a builder's children must be done before their parent is committed.
  HRESULT WriteInto(platform::StorageBuilder& builder) const {
    // An empty vector's data() may be null; this byte gives WriteStream a real address to go with
    // the size of 0.
    static constexpr std::uint8_t kNoBytes = 0;
    for (const Stream& stream : streams) {
      const void* bytes = stream.bytes.empty() ? &kNoBytes : stream.bytes.data();
      const HRESULT hr = builder.WriteStream(stream.name.c_str(), bytes, stream.bytes.size());
      if (FAILED(hr)) return hr;
    }
    for (const Folder& folder : folders) {
      std::unique_ptr<platform::StorageBuilder> child;
      HRESULT hr = builder.CreateStorage(folder.name.c_str(), child);
      if (FAILED(hr)) return hr;
      hr = folder.WriteInto(*child);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
};

// A null path becomes an empty one, since a string cannot be built from null. The settings stream
// takes its name in the root at once, so a later AddRawStream for "_settings" is refused unless
// writeSettingsStream is false.
PackageWriter::PackageWriter(const char16_t* path, const PackageWriterSettings& settings)
    : path(path != nullptr ? path : u""),
      packageVersion(PackageVersionNumber(settings.settings.versionText)),
      root(std::make_unique<Folder>()) {
  if (settings.writeSettingsStream) {
    root->NewStream(kSettingsStreamName,
                    EncodeSettingsStream(EncodeSettingsValues(settings.settings)));
  }
}

PackageWriter::~PackageWriter() = default;

HRESULT PackageWriter::AddStream(std::u16string_view innerPath, std::span<const std::uint8_t> plain,
                                 StreamEncoding encoding) {
  return AddRawStream(innerPath, EncodeContentStream(packageVersion, plain, encoding));
}

HRESULT PackageWriter::AddRawStream(std::u16string_view innerPath,
                                    std::span<const std::uint8_t> stored) {
  const std::vector<std::u16string> names = SplitInnerPath(innerPath);
  if (names.empty()) return STG_E_INVALIDNAME;
  for (const std::u16string& name : names) {
    if (!platform::IsStorableElementName(name.c_str())) return STG_E_INVALIDNAME;
  }
  // Every conflict lies among the folders that exist already, so they are
  // checked before anything is added: a refused stream leaves no trace.
  Folder* folder = root.get();
  std::size_t depth = 0;
  // Walks down the folders that exist and stops at the first missing one. For "a/b/c.htm" with
  // only "a" present it ends inside "a" with depth 1, and the second loop then creates "b".
  for (; depth + 1 < names.size(); ++depth) {
    if (folder->HasStream(names[depth])) return STG_E_FILEALREADYEXISTS;
    Folder* next = folder->FindFolder(names[depth]);
    if (next == nullptr) break;
    folder = next;
  }
  // Only when every folder on the way existed can the last name be taken; a folder still to be
  // created holds nothing.
  if (depth + 1 == names.size() && folder->Holds(names.back())) return STG_E_FILEALREADYEXISTS;
  for (; depth + 1 < names.size(); ++depth) folder = &folder->NewFolder(names[depth]);
  folder->NewStream(names.back(), std::vector<std::uint8_t>(stored.begin(), stored.end()));
  return S_OK;
}

// WriteInto only reads the tree, so a repeated Commit writes the same streams again, together with
// those added since. On a failure the builder is dropped without its own Commit.
HRESULT PackageWriter::Commit() {
  std::unique_ptr<platform::StorageFileBuilder> file;
  HRESULT hr = platform::CreateStorageFile(path.c_str(), file);
  if (FAILED(hr)) return hr;
  hr = root->WriteInto(*file);
  if (FAILED(hr)) return hr;
  return file->Commit();
}
