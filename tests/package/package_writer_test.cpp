#include "package/package_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/byte_unscrambler.h"
#include "codec/content_key.h"
#include "codec/memory_stream.h"
#include "codec/splay_decoder.h"
#include "codec/splay_encoder.h"
#include "package/settings.h"
#include "platform/storage.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kReadMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// The type codes of a value sequence, walked as the format defines it; a
// sequence that does not end exactly after its last value gives no types.
std::vector<VARTYPE> TypeCodes(const Bytes& sequence) {
  std::vector<VARTYPE> types;
  std::size_t at = 0;
  const auto number = [&](std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t{sequence[at + i]} << (8 * i);
    at += size;
    return value;
  };
  while (at + 2 <= sequence.size()) {
    const auto type = static_cast<VARTYPE>(number(2));
    types.push_back(type);
    if (type == VT_BOOL) {
      at += 2;
    } else if (type == VT_I4) {
      at += 4;
    } else if (type == VT_BSTR && at + 4 <= sequence.size()) {
      const std::uint32_t count = number(4);
      if (count < 2 || at + count > sequence.size() || sequence[at + count - 1] != 0 ||
          sequence[at + count - 2] != 0) {
        return {};
      }
      at += count;
    } else {
      return {};
    }
  }
  if (at != sequence.size()) return {};
  return types;
}

Bytes Decoded(const Bytes& coded, bool compressed, bool scrambled) {
  MemoryStream input(0, 4096, nullptr);
  if (!coded.empty()) input.Write(coded.data(), static_cast<ULONG>(coded.size()), nullptr);
  input.Rewind();
  MemoryStream decoded(0, 4096, nullptr);
  if (compressed) {
    SplayDecoder(32).Decode(input, decoded);
  } else if (!coded.empty()) {
    decoded.Write(coded.data(), static_cast<ULONG>(coded.size()), nullptr);
  }
  decoded.Rewind();
  MemoryStream plain(0, 4096, nullptr);
  if (scrambled) {
    Unscramble(decoded, plain, ContentKey());
  } else if (decoded.Size() != 0) {
    plain.Write(decoded.Data(), static_cast<ULONG>(decoded.Size()), nullptr);
  }
  return {plain.Data(), plain.Data() + plain.Size()};
}

// A content stream read back the way the handler serves it.
Bytes ServedContent(double packageVersion, const Bytes& stored) {
  bool scrambled = true;
  bool compressed = true;
  std::size_t header = 0;
  if (packageVersion >= 1.4) {
    if (stored.size() > 0) scrambled = stored[0] != 0;
    if (stored.size() > 1) compressed = stored[1] != 0;
    header = std::min<std::size_t>(2, stored.size());
  }
  return Decoded(Bytes(stored.begin() + static_cast<std::ptrdiff_t>(header), stored.end()),
                 compressed, scrambled);
}

Bytes EveryByteValue() {
  Bytes bytes;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b * 7 + round));
  }
  return bytes;
}

TEST(SettingsValueWriter, WritesTheStoredFormOfEachType) {
  EXPECT_EQ(SettingsValueWriter().Text(u"ab").Bytes(),
            (Bytes{0x08, 0x00, 0x06, 0x00, 0x00, 0x00, 'a', 0x00, 'b', 0x00, 0x00, 0x00}));
  EXPECT_EQ(SettingsValueWriter().Text(u"").Bytes(),
            (Bytes{0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(SettingsValueWriter().Text(u"\u00E9").Bytes(),
            (Bytes{0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0xE9, 0x00, 0x00, 0x00}));
  EXPECT_EQ(SettingsValueWriter().Bool(true).Bool(false).Bytes(),
            (Bytes{0x0B, 0x00, 0xFF, 0xFF, 0x0B, 0x00, 0x00, 0x00}));
  EXPECT_EQ(SettingsValueWriter().Int32(-2).Bytes(), (Bytes{0x03, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(SettingsValueWriter().TypedText(VT_I8, u"5").Bytes(),
            (Bytes{0x14, 0x00, 0x04, 0x00, 0x00, 0x00, '5', 0x00, 0x00, 0x00}));
}

TEST(EncodeSettingsValues, WritesTheValuesTheVersionCallsFor) {
  constexpr VARTYPE S = VT_BSTR, B = VT_BOOL, I = VT_I4;
  const std::vector<VARTYPE> upTo11 = {S, S, B, S, S, B, B, S, S, S};
  const auto with = [](std::vector<VARTYPE> head, std::vector<VARTYPE> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<VARTYPE> v15 = with(upTo11, {B, B, B, S});
  const std::vector<VARTYPE> v17 =
      with(with({S, S}, std::vector<VARTYPE>(upTo11.begin() + 1, upTo11.end())),
           {B, B, B, S, S, B, B, B, S});
  const struct {
    const char16_t* version;
    std::vector<VARTYPE> types;
  } cases[] = {
      {u"1.3", upTo11},
      {u"1.4", with(upTo11, {B})},
      {u"1.5", v15},
      {u"1.6", with(v15, {S})},
      {u"1.7", v17},
      {u"1.8", v17},
      {u"1.9", with(v17, {I, S})},
  };
  for (const auto& c : cases) {
    SettingsValues values;
    values.versionText = c.version;
    values.startFile = u"index.htm";
    EXPECT_EQ(TypeCodes(EncodeSettingsValues(values)), c.types)
        << std::string(c.version, c.version + 3);
  }
}

TEST(EncodeSettingsStream, IsTheSequenceScrambledThenSplayCoded) {
  SettingsValues values;
  values.versionText = u"1.9";
  values.password = u"pw";
  const Bytes sequence = EncodeSettingsValues(values);
  EXPECT_EQ(Decoded(EncodeSettingsStream(sequence), true, true), sequence);
  EXPECT_EQ(Decoded(EncodeSettingsStream({}), true, true), Bytes{});
}

TEST(EncodeContentStream, HeaderAndOrderFollowThePackageVersion) {
  const Bytes plain = EveryByteValue();
  const struct {
    const char16_t* version;
    StreamEncoding encoding;
    int scrambled;  // -1: no header
    int compressed;
  } cases[] = {
      {u"1.4", StreamEncoding::None, 0, 0},     {u"1.4", StreamEncoding::Scramble, 1, 0},
      {u"1.4", StreamEncoding::Compress, 0, 1}, {u"1.9", StreamEncoding::Both, 1, 1},
      {u"1.3", StreamEncoding::None, -1, -1},   {u"1.39", StreamEncoding::Both, -1, -1},
      {u"", StreamEncoding::Compress, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(c.encoding) << " "
                 << std::string(c.version,
                                c.version + std::char_traits<char16_t>::length(c.version)));
    const double version = PackageVersionNumber(c.version);
    const Bytes stored = EncodeContentStream(version, plain, c.encoding);
    EXPECT_EQ(ServedContent(version, stored), plain);
    if (c.scrambled < 0) {
      EXPECT_EQ(Decoded(stored, true, true), plain) << "no header, both encodings";
    } else {
      ASSERT_GE(stored.size(), 2u);
      EXPECT_EQ(stored[0], c.scrambled);
      EXPECT_EQ(stored[1], c.compressed);
    }
  }
  Bytes unencoded{0, 0};
  unencoded.insert(unencoded.end(), plain.begin(), plain.end());
  EXPECT_EQ(EncodeContentStream(1.4, plain, StreamEncoding::None), unencoded);
  EXPECT_EQ(EncodeContentStream(1.4, {}, StreamEncoding::Both).size(), 2u + SplayEncode({}).size());
}

// A stream encoded in pieces as it comes is stored as the whole is: the
// header, then the plain bytes scrambled and coded as the encoding asks.
TEST(ContentStreamEncoder, PiecesStoreTheBytesOfTheWhole) {
  Bytes plain;
  for (int round = 0; round < 700; ++round) {
    const Bytes values = EveryByteValue();
    plain.insert(plain.end(), values.begin(), values.begin() + 1 + round % 256);
  }
  const struct {
    double version;
    StreamEncoding encoding;
    bool scramble;
    bool compress;
  } cases[] = {
      {1.4, StreamEncoding::None, false, false},    {1.4, StreamEncoding::Scramble, true, false},
      {1.9, StreamEncoding::Compress, false, true}, {1.9, StreamEncoding::Both, true, true},
      {1.3, StreamEncoding::None, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << static_cast<int>(c.encoding));
    Bytes expected = c.version >= 1.4 ? Bytes{c.scramble, c.compress} : Bytes{};
    Bytes payload = c.scramble ? Scramble(plain, ContentKey()) : plain;
    if (c.compress) payload = SplayEncode(payload);
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(EncodeContentStream(c.version, plain, c.encoding), expected);

    ContentStreamEncoder encoder(c.version, c.encoding);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{70000}}) {
      SCOPED_TRACE(piece);
      Bytes stored;
      const ContentStreamEncoder::Sink append = [&stored](std::span<const std::uint8_t> bytes) {
        stored.insert(stored.end(), bytes.begin(), bytes.end());
        return true;
      };
      ASSERT_TRUE(encoder.Begin(append));
      for (std::size_t at = 0; at < plain.size(); at += piece) {
        ASSERT_TRUE(
            encoder.Feed(std::span(plain).subspan(at, std::min(piece, plain.size() - at)), append));
      }
      ASSERT_TRUE(encoder.Finish(append));
      EXPECT_EQ(stored, expected);
    }
  }
}

class PackageFile : public ::testing::Test {
 protected:
  std::u16string PathOf(const std::string& name) const { return (dir / name).u16string(); }

  std::unique_ptr<platform::Storage> Open(const std::u16string& path) const {
    std::unique_ptr<platform::Storage> root;
    EXPECT_EQ(platform::OpenStorageFile(path.c_str(), kReadMode, root), S_OK);
    return root;
  }

  // The stored bytes of a stream, walking sub-storages as the handler does.
  static Bytes StoredStream(platform::Storage& root, const std::vector<std::u16string>& names) {
    std::vector<std::unique_ptr<platform::Storage>> walk;
    platform::Storage* current = &root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      std::unique_ptr<platform::Storage> next;
      EXPECT_EQ(current->OpenStorage(names[i].c_str(), kReadMode, next), S_OK);
      if (!next) return {};
      current = next.get();
      walk.push_back(std::move(next));
    }
    std::unique_ptr<platform::StorageStream> stream;
    EXPECT_EQ(current->OpenStream(names.back().c_str(), kReadMode, stream), S_OK);
    if (!stream) return {};
    Bytes bytes;
    std::uint8_t chunk[2000];
    ULONG delivered = 0;
    do {
      delivered = 0;
      EXPECT_EQ(stream->Read(chunk, sizeof chunk, &delivered), S_OK);
      bytes.insert(bytes.end(), chunk, chunk + delivered);
    } while (delivered == sizeof chunk);
    return bytes;
  }

  TempDir dir;
};

TEST_F(PackageFile, RoundTripsSettingsAndNestedStreams) {
  PackageWriterSettings writerSettings;
  SettingsValues& values = writerSettings.settings;
  values.versionText = u"1.9";
  values.startFile = u"pages/intro.htm";
  values.passwordRequired = true;
  values.password = u"Sesame";
  values.textD = u"d";
  values.flagC = false;
  values.integerA = 77;
  values.wideTextA = u"\u00FC\u2603";
  const std::u16string path = PathOf("book.amb");
  PackageWriter writer(path.c_str(), writerSettings);

  const Bytes intro = EveryByteValue();
  const Bytes logo = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61};
  const Bytes big(5000, 0x20);
  // Children of one storage arrive in any order and in any letter case.
  ASSERT_EQ(writer.AddStream(u"pages/intro.htm", intro, StreamEncoding::None), S_OK);
  ASSERT_EQ(writer.AddStream(u"/index.htm", big, StreamEncoding::Both), S_OK);
  ASSERT_EQ(writer.AddStream(u"pages/img/logo.gif", logo, StreamEncoding::Compress), S_OK);
  ASSERT_EQ(writer.AddStream(u"Pages//second.htm", intro, StreamEncoding::Scramble), S_OK);
  ASSERT_EQ(writer.AddRawStream(u"raw/broken.htm", Bytes{1, 1, 0xFF}), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);

  const std::unique_ptr<platform::Storage> root = Open(path);
  ASSERT_TRUE(root);
  PackageSettings settings;
  LoadSettings(settings, *root);
  EXPECT_STREQ(settings.versionText.Text(), "1.9");
  EXPECT_STREQ(settings.startFile.Text(), "pages/intro.htm");
  EXPECT_TRUE(settings.passwordRequired);
  EXPECT_STREQ(settings.password.Text(), "Sesame");
  EXPECT_STREQ(settings.textD.Text(), "d");
  EXPECT_FALSE(settings.flagC);
  EXPECT_EQ(settings.integerA, 77);
  EXPECT_EQ(std::u16string(settings.wideTextA.Text()), values.wideTextA);

  const double version = PackageVersionNumber(values.versionText);
  const struct {
    std::vector<std::u16string> names;
    Bytes plain;
    std::uint8_t scrambled;
    std::uint8_t compressed;
  } streams[] = {
      {{u"pages", u"intro.htm"}, intro, 0, 0},
      {{u"index.htm"}, big, 1, 1},
      {{u"pages", u"img", u"logo.gif"}, logo, 0, 1},
      {{u"pages", u"second.htm"}, intro, 1, 0},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(std::string(s.names.back().begin(), s.names.back().end()));
    const Bytes stored = StoredStream(*root, s.names);
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored[0], s.scrambled);
    EXPECT_EQ(stored[1], s.compressed);
    EXPECT_EQ(ServedContent(version, stored), s.plain);
  }
  EXPECT_EQ(StoredStream(*root, {u"raw", u"broken.htm"}), (Bytes{1, 1, 0xFF}));
}

TEST_F(PackageFile, OldPackagesStoreStreamsWithoutHeader) {
  PackageWriterSettings writerSettings;
  writerSettings.settings.versionText = u"1.3";
  const std::u16string path = PathOf("old.qzv");
  PackageWriter writer(path.c_str(), writerSettings);
  const Bytes plain = EveryByteValue();
  ASSERT_EQ(writer.AddStream(u"a.htm", plain, StreamEncoding::None), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);

  const std::unique_ptr<platform::Storage> root = Open(path);
  ASSERT_TRUE(root);
  EXPECT_EQ(Decoded(StoredStream(*root, {u"a.htm"}), true, true), plain);
}

TEST_F(PackageFile, SettingsStreamCanBeLeftOutOrWrittenRaw) {
  PackageWriterSettings withoutSettings;
  withoutSettings.settings.versionText = u"1.9";
  withoutSettings.writeSettingsStream = false;
  const std::u16string bare = PathOf("bare.amb");
  PackageWriter bareWriter(bare.c_str(), withoutSettings);
  ASSERT_EQ(bareWriter.AddStream(u"index.htm", Bytes{'x'}, StreamEncoding::Both), S_OK);
  ASSERT_EQ(bareWriter.Commit(), S_OK);
  {
    const std::unique_ptr<platform::Storage> root = Open(bare);
    ASSERT_TRUE(root);
    PackageSettings settings;
    try {
      LoadSettings(settings, *root);
      ADD_FAILURE() << "a package without settings loads";
    } catch (const SettingsFailure& failure) {
      EXPECT_STREQ(failure.text, "Could not open file settings");
    }
  }

  // A damaged settings stream: the start file, then a text whose count runs
  // past the end.
  const std::u16string damaged = PathOf("damaged.amb");
  PackageWriter damagedWriter(damaged.c_str(), withoutSettings);
  SettingsValueWriter values;
  values.Text(u"1.9").Text(u"dropped").Text(u"start.htm").TypeCode(VT_BOOL).UInt16(1);
  values.TypeCode(VT_BSTR).UInt32(1000);
  ASSERT_EQ(damagedWriter.AddRawStream(u"_settings", EncodeSettingsStream(values.Bytes())), S_OK);
  ASSERT_EQ(damagedWriter.Commit(), S_OK);
  const std::unique_ptr<platform::Storage> root = Open(damaged);
  ASSERT_TRUE(root);
  PackageSettings settings;
  LoadSettings(settings, *root);
  EXPECT_STREQ(settings.startFile.Text(), "start.htm");
  EXPECT_TRUE(settings.passwordRequired);
  EXPECT_STREQ(settings.textA.Text(), "");
}

TEST_F(PackageFile, RefusesPathsThatCannotBeStored) {
  PackageWriterSettings writerSettings;
  writerSettings.settings.versionText = u"1.9";
  PackageWriter writer(PathOf("names.amb").c_str(), writerSettings);
  const Bytes one{1};
  ASSERT_EQ(writer.AddStream(u"a/b", one, StreamEncoding::None), S_OK);
  const struct {
    const char16_t* path;
    HRESULT expected;
  } cases[] = {
      {u"a/b", STG_E_FILEALREADYEXISTS},
      {u"A/B", STG_E_FILEALREADYEXISTS},
      {u"a", STG_E_FILEALREADYEXISTS},      // a storage already
      {u"a/b/c", STG_E_FILEALREADYEXISTS},  // b is a stream
      {u"_SETTINGS", STG_E_FILEALREADYEXISTS},
      {u"", STG_E_INVALIDNAME},
      {u"//", STG_E_INVALIDNAME},
      {u"a/c:d", STG_E_INVALIDNAME},
      {u"abcdefghijklmnopqrstuvwxyz012345", STG_E_INVALIDNAME},  // 32 units
      {u"a/c", S_OK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writer.AddStream(c.path, one, StreamEncoding::None), c.expected)
        << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
  EXPECT_EQ(writer.Commit(), S_OK);

  PackageWriter nowhere((dir / "missing" / "x.amb").u16string().c_str(), writerSettings);
  EXPECT_TRUE(FAILED(nowhere.Commit()));
}

}  // namespace
