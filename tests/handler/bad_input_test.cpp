// Input nobody would make on purpose: packages whose directory or stream
// sizes lie, settings that are noise, text counts near 4 GiB, huge URLs and
// names the ANSI code page cannot hold. Each request ends with an error page,
// a message or the stream's own bytes, never a crash or an endless wait.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "tests/support/compound_file_bytes.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr unsigned kPageIds[] = {204, 205, 206, 208, 210, 211, 212, 213,
                                 214, 215, 216, 217, 218, 220, 222};

// The page a body is, or 0 when it is none of the module's pages.
unsigned PageOf(const std::vector<std::uint8_t>& body) {
  for (const unsigned id : kPageIds) {
    if (body == ErrorPageBytes(id)) return id;
  }
  return 0;
}

// What every request must give, whatever its input: a started request whose
// body is as long as it said, and either a page or the bytes `plain` when the
// damage left the stream whole.
void ExpectPageOrBody(const Fetched& fetched, const std::vector<std::uint8_t>& plain,
                      const std::string& what) {
  EXPECT_EQ(fetched.startResult, S_OK) << what;
  EXPECT_EQ(fetched.body.size(), fetched.byteCount) << what;
  if (PageOf(fetched.body) == 0) {
    EXPECT_EQ(fetched.body, plain) << what;
  }
}

class BadInputTest : public ::testing::Test {
 protected:
  static int Refuse(const char*) { return kPromptCancelled; }
  // The fixture's requests follow its policy: the prompt above, the process's
  // password cache.
  Fetched Fetch(const std::u16string& url, ULONG readSize = 2048) {
    return ::Fetch(url, policy, readSize);
  }
  FileRequestPolicy policy{&Refuse};

  std::filesystem::path WritePackage(
      const std::string& name, SettingsValues settings,
      const std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>>& streams,
      StreamEncoding encoding = StreamEncoding::Both,
      const std::vector<std::uint8_t>* rawSettings = nullptr) {
    const std::filesystem::path path = dir / name;
    PackageWriterSettings writerSettings;
    writerSettings.settings = std::move(settings);
    writerSettings.writeSettingsStream = rawSettings == nullptr;
    PackageWriter writer(path.u16string().c_str(), writerSettings);
    if (rawSettings != nullptr) {
      EXPECT_EQ(writer.AddRawStream(u"_settings", *rawSettings), S_OK);
    }
    for (const auto& [innerPath, plain] : streams) {
      EXPECT_EQ(writer.AddStream(innerPath, plain, encoding), S_OK);
    }
    EXPECT_EQ(writer.Commit(), S_OK);
    return path;
  }

  // Version 1.0 stores content without a header, as a package reads it
  // whose version text is lost: so a document reads the same whether
  // damaged settings keep the version or not.
  static SettingsValues StartingAt(std::u16string startFile) {
    SettingsValues values;
    values.versionText = u"1.0";
    values.startFile = std::move(startFile);
    return values;
  }

  TempDir dir;
};

// A directory with a cycle: the Windows build reads packages with the
// system's storage code, which under Wine never returns on such a file, so
// this runs on the native build, whose storage layer is ours.
#ifndef _WIN32
TEST_F(BadInputTest, DirectoryWithACycleEndsWithAPage) {
  const auto page = PatternBytes(3000, 50);
  const auto deep = PatternBytes(5000, 51);
  const auto whole = WritePackage("tree.amb", StartingAt(u"index.htm"),
                                  {{u"index.htm", page}, {u"pages/inner/deep.htm", deep}});
  for (const DirectoryDamage& damage : DirectoryDamages()) {
    CompoundFileBytes file(whole);
    damage.apply(file);
    const auto broken = dir / "cycle.amb";
    file.Save(broken);
    ExpectPageOrBody(Fetch(UrlOf(broken)), page, damage.what);
    ExpectPageOrBody(Fetch(UrlOf(broken, u"/pages/inner/deep.htm")), deep, damage.what);
    ExpectPageOrBody(Fetch(UrlOf(broken, u"/pages/missing.htm")), {}, damage.what);
  }
}

#endif
TEST_F(BadInputTest, StreamSizesThatPassTheFileEndWithAPage) {
  // Stored as they are, so the stream takes whole sectors of the file.
  const auto plain = PatternBytes(9000, 52);
  const auto whole = WritePackage("sizes.amb", StartingAt(u"big.htm"), {{u"big.htm", plain}},
                                  StreamEncoding::None);
  struct Size {
    const char* what;
    std::uint32_t low;  // 0 keeps the stream's own
    std::uint32_t high;
  };
  const Size sizes[] = {
      {"a megabyte", 1u << 20, 0},
      {"just under 4 GiB", 0xFFFFFF00u, 0},
      {"its own size plus 4 GiB", 0, 1},
      {"far past 4 GiB", 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Size& size : sizes) {
    CompoundFileBytes file(whole);
    const auto entry = file.EntryNamed(u"big.htm");
    if (size.low != 0) file.Set(entry, CompoundFileBytes::kSizeLow, size.low);
    file.Set(entry, CompoundFileBytes::kSizeHigh, size.high);
    const auto broken = dir / "oversized.amb";
    file.Save(broken);
    const Fetched fetched = Fetch(UrlOf(broken, u"/big.htm"));
    ExpectPageOrBody(fetched, plain, size.what);
    EXPECT_LE(fetched.body.size(), 20000u) << size.what;
  }
}

TEST_F(BadInputTest, StreamsWhoseSectorsLeaveTheFileGetTheStreamPages) {
  // One stream in whole sectors of the file, one in the small-stream area.
  const auto large = PatternBytes(9000, 58);
  const auto small = PatternBytes(1000, 59);
  const auto whole = WritePackage("chain.amb", StartingAt(u"large.htm"),
                                  {{u"large.htm", large}, {u"small.htm", small}});
  for (const std::uint32_t start : {0x7FFFu, 0xFFFFFF00u}) {
    for (const char16_t* name : {u"large.htm", u"small.htm"}) {
      CompoundFileBytes file(whole);
      file.Set(file.EntryNamed(name), CompoundFileBytes::kStartSector, start);
      const auto broken = dir / "chain.amb";
      file.Save(broken);
      // A reader may find the broken chain when it opens the stream or only
      // when it reads it.
      const unsigned page = PageOf(Fetch(UrlOf(broken, u"/" + std::u16string(name))).body);
      EXPECT_TRUE(page == 211 || page == 212) << "start " << start << ": page " << page;
    }
  }
}

TEST_F(BadInputTest, SettingsOfRandomBytesEndWithAPageOrTheDocument) {
  const auto page = PatternBytes(2000, 53);
  std::mt19937 random(7);
  for (const std::size_t length : {1u, 2u, 3u, 17u, 300u, 4096u}) {
    std::vector<std::uint8_t> noise(length);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    // Noise as the stored stream, and noise that decodes into a value sequence.
    for (const auto& stored : {noise, EncodeSettingsStream(noise)}) {
      const auto package = WritePackage("noise.amb", StartingAt(u"index.htm"),
                                        {{u"index.htm", page}}, StreamEncoding::Both, &stored);
      const std::string what = "noise of " + std::to_string(length) + " bytes";
      ExpectPageOrBody(Fetch(UrlOf(package)), page, what);
      ExpectPageOrBody(Fetch(UrlOf(package, u"/index.htm")), page, what);
    }
  }
}

TEST_F(BadInputTest, TextCountsNearFourGibibytesFailWithoutAllocating) {
  const auto page = PatternBytes(2000, 54);
  for (const std::uint32_t count : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFF0u, 0x80000000u}) {
    const auto sequence = SettingsValueWriter()
                              .TypeCode(8)  // VT_BSTR
                              .UInt32(count)
                              .Raw(Bytes("1.0 and then far less than the count says"))
                              .Take();
    const auto stored = EncodeSettingsStream(sequence);
    const auto package = WritePackage("count.amb", StartingAt(u""), {{u"index.htm", page}},
                                      StreamEncoding::Both, &stored);
    const std::string what = "count " + std::to_string(count);
    // The version text is lost, so the package has no start file.
    EXPECT_EQ(PageOf(Fetch(UrlOf(package)).body), 204u) << what;
    ExpectPageOrBody(Fetch(UrlOf(package, u"/index.htm")), page, what);
  }
}

TEST_F(BadInputTest, HugeUrlsEndWithAPage) {
  const auto page = PatternBytes(1000, 55);
  const auto package = WritePackage("huge.amb", StartingAt(u"index.htm"), {{u"index.htm", page}});
  const std::u16string longName(100 * 1024, u'a');
  const std::u16string urls[] = {
      u"ambrel://" + longName,
      UrlOf(dir.Path(), u"/" + longName + u".amb/index.htm"),
      UrlOf(package, u"/" + longName),
      UrlOf(package, u"/index.htm?ambpswd=" + longName),
      UrlOf(package, u"/" + std::u16string(50 * 1024, u'/') + u"index.htm"),
      u"ambrel://" + std::u16string(30 * 1024, u'%') + u"41",
  };
  for (const auto& url : urls) {
    const Fetched fetched = Fetch(url);
    ExpectPageOrBody(fetched, page, "a URL of " + std::to_string(url.size()) + " characters");
  }
}

TEST_F(BadInputTest, NamesTheAnsiCodePageCannotHoldEndWithAPageOrTheirStream) {
  const auto page = PatternBytes(1500, 56);
  // The package itself under a name the code page cannot hold: the request
  // can never name it, whatever the ANSI text turns into.
  const auto unreachable =
      WritePackage("\xD0\xBF\xD0\xB0\xD0\xBA\xD0\xB5\xD1\x82.amb",  // Cyrillic, in UTF-8
                   StartingAt(u"index.htm"), {{u"index.htm", page}});
  const Fetched direct = Fetch(UrlOf(unreachable, u"/index.htm"));
#ifdef _WIN32
  ExpectPageOrBody(direct, {}, "a package named in Cyrillic");
#else
  // The native code page is UTF-8 and holds every name.
  EXPECT_EQ(direct.body, page);
#endif

  // Streams whose names hold such characters: the storage names are 16-bit
  // text, so the request either finds them or answers with a page.
  const std::u16string innerNames[] = {u"\u65E5\u672C.htm", u"a\u0416b/c.htm", u"\U0001F600.htm",
                                       u"caf\u00E9.htm"};
  std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>> streams;
  for (std::size_t i = 0; i < std::size(innerNames); ++i) {
    streams.emplace_back(innerNames[i], PatternBytes(1000 + i, 57 + static_cast<unsigned>(i)));
  }
  const auto package = WritePackage("names.amb", StartingAt(u""), streams);
  for (const auto& [innerPath, plain] : streams) {
    const Fetched fetched = Fetch(UrlOf(package, u"/" + innerPath));
#ifdef _WIN32
    ExpectPageOrBody(fetched, plain, "an inner name");
#else
    EXPECT_EQ(fetched.body, plain);
#endif
  }
  // A name the code page holds is always found.
  EXPECT_EQ(Fetch(UrlOf(package, u"/caf\u00E9.htm")).body, streams.back().second);
}

}  // namespace
