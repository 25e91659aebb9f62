// Seed inputs, all made by our writer: the forms each target is meant to
// reach, so that the fuzzer starts from valid data and mutates from there.
#include <algorithm>
#include <string_view>
#include <utility>

#include "fuzz/targets.h"
#include "fuzz/targets/content_versions.h"
#include "fuzz/targets/request_packages.h"
#include "package/package_writer.h"
#include "tests/support/compound_file_maker.h"
#include "tests/support/temp_dir.h"

namespace {

// First bytes of the URL target: the form of the rest and the prompt's answer.
constexpr std::uint8_t kRelativeCancel = 0;
// RequestSeeds sends this with a package named locked.amb, while the numbered sample requests go
// out with kRelativeCancel.
constexpr std::uint8_t kRelativeAccept = 4;
constexpr std::uint8_t kWholeUrl = 2;
constexpr std::uint8_t kWholeUrlWide = 3;
// First bytes of the settings target.
constexpr std::uint8_t kStoredSettings = 0;
// The settings target tests the lowest bit of this byte: 0 hands the rest to the loader as it
// stands, 1 has the target encode it with EncodeSettingsStream first.
constexpr std::uint8_t kPlainSettings = 1;

// The last text is no plain number: strtod in the settings target stops at its second dot and
// reads 1.2.
constexpr const char16_t* kVersionTexts[] = {u"",    u"1.0", u"1.3", u"1.4", u"1.5",
                                             u"1.6", u"1.7", u"1.9", u"2.0", u"1.2.3.4"};
// RoundTripSeeds works an entry's index into its first byte, so the order here is part of that
// input format and not just a matter of naming.
constexpr StreamEncoding kEncodings[] = {StreamEncoding::None, StreamEncoding::Scramble,
                                         StreamEncoding::Compress, StreamEncoding::Both};
// Read with the same index as kEncodings, so the two arrays must keep the same order and length.
constexpr const char* kEncodingNames[] = {"none", "scramble", "compress", "both"};

// An empty rest is allowed and gives an input of one byte, the prefix alone.
std::vector<std::uint8_t> Prefixed(std::uint8_t first, std::span<const std::uint8_t> rest) {
  std::vector<std::uint8_t> bytes(rest.size() + 1);
  bytes[0] = first;
  std::copy(rest.begin(), rest.end(), bytes.begin() + 1);
  return bytes;
}

// Views the characters as bytes and passes them on; the view ends before the terminator of a
// literal, so no zero byte is added to the input.
std::vector<std::uint8_t> Prefixed(std::uint8_t first, std::string_view rest) {
  return Prefixed(first,
                  std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
}

// Markup with long runs of one letter, then 300 bytes that hardly repeat. As 7 is odd, i * 7 cut
// to a byte takes all 256 values before it starts over: i = 36 gives 252, i = 37 gives 259 - 256 =
// 3, and the last 44 bytes repeat the first 44.
std::vector<std::uint8_t> SampleContent() {
  const std::string_view text =
      "<html><head><title>t</title></head><body><p>aaaaaaaaaaaaaaaabbbbbbbb</p></body></html>";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  return bytes;
}

// Cuts each UTF-16 unit to one char, which keeps the text intact for ASCII alone; the version
// texts passed here are ASCII.
std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// The callers vary the version and the password flag; the rest is fixed. The password text is
// filled in even when the flag is false, so a seed can hold a password that it does not require.
SettingsValues FullSettings(const char16_t* versionText, bool passwordRequired) {
  SettingsValues values;
  values.versionText = versionText;
  values.droppedText = u"dropped";
  values.startFile = u"pages/index.htm";
  values.passwordRequired = passwordRequired;
  values.password = u"secret";
  values.textA = u"a";
  values.flagA = true;
  values.textB = u"b";
  values.textC = u"c";
  values.textD = u"d";
  values.flagC = false;
  values.flagD = true;
  values.textE = u"e";
  values.textF = u"f";
  values.flagG = true;
  values.textG = u"g";
  values.integerA = 42;
  // One character that fits in a byte (U+00E9) and one that does not (U+4E2D), so a reader that
  // narrows the text would change it.
  values.wideTextA = u"wide \u00e9\u4e2d";
  return values;
}

std::vector<Seed> RequestSeeds() {
  std::vector<Seed> seeds;
  int n = 0;
  for (const std::string& request : SampleRequests()) {
    seeds.push_back({"request-" + std::to_string(++n), Prefixed(kRelativeCancel, request)});
  }
  seeds.push_back({"request-accept", Prefixed(kRelativeAccept, "locked.amb/pages/a.htm")});
  seeds.push_back({"url-blank", Prefixed(kWholeUrl, "ambrel://blank")});
  seeds.push_back({"url-scheme", Prefixed(kWholeUrl, "jxp://x.amb/a/b?ambpswd=")});
  seeds.push_back({"url-relative", Prefixed(kWholeUrl, "ambrel:readme.txt")});
  std::vector<std::uint8_t> wide{kWholeUrlWide};
  // Each ASCII character becomes a little-endian UTF-16 unit, its code and then a zero byte: 'x'
  // gives 78 00. The units start at offset 1, behind the form byte.
  for (const char c : std::string_view("ambrel://\\\\server\\share\\a.amb/x")) {
    wide.push_back(static_cast<std::uint8_t>(c));
    wide.push_back(0);
  }
  seeds.push_back({"url-wide", wide});
  return seeds;
}

std::vector<Seed> SettingsSeeds() {
  std::vector<Seed> seeds;
  for (const char16_t* version : kVersionTexts) {
    // Ten versions, with and without a password, in two forms give 40 seeds, with names such as
    // v1.4-password-stored.
    for (const bool password : {false, true}) {
      const std::vector<std::uint8_t> plain = EncodeSettingsValues(FullSettings(version, password));
      const std::string name = "v" + Narrow(version) + (password ? "-password" : "");
      // Encoded here, so mutations hit the encoded bytes. The plain form below is encoded by the
      // target after the mutation; unmutated, both pass through the same encoder once.
      seeds.push_back({name + "-stored", Prefixed(kStoredSettings, EncodeSettingsStream(plain))});
      seeds.push_back({name + "-plain", Prefixed(kPlainSettings, plain)});
    }
  }
  // Other type codes where texts and flags are expected, and an object.
  SettingsValueWriter odd;
  // The sequence ends with a string's type code and 0xFFFFFFFF but no characters, so a reader that
  // takes that number as a length finds far less data than it announces.
  odd.Text(u"1.9")
      .Text(u"dropped")
      .TypedText(VT_I4, u"12")
      .TypedText(VT_BOOL, u"true")
      .TypeCode(VT_UNKNOWN)
      .Raw(std::vector<std::uint8_t>(16, 0xAB))
      .TypedText(VT_R8, u"1.5e3")
      .Int32(7)
      .TypedText(VT_DATE, u"2001-02-03")
      .TypeCode(VT_BSTR)
      .UInt32(0xFFFFFFFF);
  seeds.push_back({"odd-types-plain", Prefixed(kPlainSettings, odd.Bytes())});
  seeds.push_back(
      {"odd-types-stored", Prefixed(kStoredSettings, EncodeSettingsStream(odd.Bytes()))});
  return seeds;
}

std::vector<Seed> ContentSeeds() {
  std::vector<Seed> seeds;
  const std::vector<std::uint8_t> plain = SampleContent();
  // The first byte is the index into kContentVersions, not the version itself, so adding or moving
  // an entry in that table changes what existing inputs mean.
  for (std::size_t v = 0; v < kContentVersions.size(); ++v) {
    for (std::size_t e = 0; e < std::size(kEncodings); ++e) {
      const double version = kContentVersions[v];
      // to_string gives six decimals, so 1.4 becomes 1.400000 and is cut to 1.4. Versions that
      // differ only after the third character would get the same seed name.
      seeds.push_back({"v" + std::to_string(version).substr(0, 3) + "-" + kEncodingNames[e],
                       Prefixed(static_cast<std::uint8_t>(v),
                                EncodeContentStream(version, plain, kEncodings[e]))});
    }
  }
  return seeds;
}

// Each version with each encoding, over sample content, no content, and bytes
// that take the splay code's longest paths.
std::vector<Seed> RoundTripSeeds() {
  // Here the content goes in as plain bytes, where ContentSeeds stores it already encoded.
  std::vector<Seed> seeds;
  std::vector<std::uint8_t> everyValue(256);
  // Runs from 255 down to 0, each value once, so nothing in it repeats.
  for (int i = 0; i < 256; ++i) everyValue[i] = static_cast<std::uint8_t>(255 - i);
  const std::pair<const char*, std::vector<std::uint8_t>> contents[] = {
      {"sample", SampleContent()}, {"empty", {}}, {"every-value", everyValue}};
  for (std::size_t e = 0; e < std::size(kEncodings); ++e) {
    for (std::size_t v = 0; v < kContentVersions.size(); ++v) {
      // Packs both indices into one byte: with 5 versions, encoding 2 and version 1 would give 2 *
      // 5 + 1 = 11, and 11 / 5 and 11 % 5 give them back. With four encodings the byte has room
      // for 64 versions; beyond that the cast would make choices collide.
      const auto choice = static_cast<std::uint8_t>(e * kContentVersions.size() + v);
      for (const auto& [name, content] : contents) {
        seeds.push_back({"v" + std::to_string(kContentVersions[v]).substr(0, 3) + "-" +
                             kEncodingNames[e] + "-" + name,
                         Prefixed(choice, content)});
      }
    }
  }
  return seeds;
}

struct PackageSeed {
  const char* name;
  const char16_t* versionText;
  bool passwordRequired;
  // False leaves out the settings stream, the case for which the storage target catches
  // SettingsFailure.
  bool writeSettings;
};

constexpr PackageSeed kPackageSeeds[] = {
    {"v13", u"1.3", false, true},         {"v14", u"1.4", false, true},
    {"v19", u"1.9", false, true},         {"v20-password", u"2.0", true, true},
    {"v14-password", u"1.4", true, true}, {"no-settings", u"1.4", false, false},
};

// Writes one package to disk and returns the file's bytes, or nothing when the commit fails. Each
// call uses the same file name, so a package has to be read back before the next one is written.
std::vector<std::uint8_t> PackageBytes(const TempDir& folder, const PackageSeed& kind) {
  PackageWriterSettings settings;
  settings.settings = FullSettings(kind.versionText, kind.passwordRequired);
  settings.writeSettingsStream = kind.writeSettings;
  const std::filesystem::path file = folder.Path() / "seed.amb";
  const std::u16string path = file.generic_u16string();
  {
    // The inner scope destroys the writer before the file is read, so the writer no longer holds
    // the file by then.
    PackageWriter writer(path.c_str(), settings);
    const std::vector<std::uint8_t> plain = SampleContent();
    // One stream at the root for each encoding, named after it, such as scramble.htm; the streams
    // after the loop add nested folders, an empty stream and a big one.
    for (std::size_t e = 0; e < std::size(kEncodings); ++e) {
      const std::string name = std::string(kEncodingNames[e]) + ".htm";
      writer.AddStream(std::u16string(name.begin(), name.end()), plain, kEncodings[e]);
    }
    writer.AddStream(u"pages/a.htm", plain, StreamEncoding::Both);
    writer.AddStream(u"pages/deep/deeper/b.bin", std::vector<std::uint8_t>(5000, 1),
                     StreamEncoding::Compress);
    writer.AddStream(u"pages/empty.txt", {}, StreamEncoding::None);
    writer.AddStream(u"big.bin", VariedBytes(kBigStreamBytes), StreamEncoding::None);
    if (FAILED(writer.Commit())) return {};
  }
  return ReadBytes(file);
}

std::vector<Seed> StorageSeeds() {
  std::vector<Seed> seeds;
  const TempDir folder;
  for (const PackageSeed& kind : kPackageSeeds) {
    std::vector<std::uint8_t> bytes = PackageBytes(folder, kind);
    // A package that could not be committed is left out rather than added as an empty input.
    if (!bytes.empty()) seeds.push_back({kind.name, std::move(bytes)});
  }
  return seeds;
}

// Shapes our writer never makes, small so that mutations reach their
// structure: a chain of siblings, nested storages, 4096-byte sectors, names
// that differ only by case.
std::vector<Seed> CompoundFileSeeds() {
  std::vector<Seed> seeds = StorageSeeds();
  for (const TreeShape shape : {TreeShape::kChain, TreeShape::kBalanced}) {
    // Entry 0 is the root and gets no name or content here; entries 1 to 24 are the streams linked
    // below it.
    std::vector<MadeEntry> entries(25);
    std::vector<std::uint32_t> children;
    for (std::uint32_t i = 1; i < entries.size(); ++i) {
      entries[i].name = NumberedName(u"p", i, u".htm");
      // Entries 12 and 24 get 4100 bytes, above the 4096-byte limit under which the compound file
      // format keeps a stream in the mini stream; the others get 41 to 63 bytes and stay below it.
      entries[i].content = VariedBytes(i % 12 == 0 ? 4100 : 40 + i);
      children.push_back(i);
    }
    LinkChildren(entries, 0, children, shape);
    const bool chain = shape == TreeShape::kChain;
    seeds.push_back({chain ? "chain" : "balanced", MakeCompoundFile(entries)});
    // The 12 is the sector size as a power of two: 2^12 = 4096.
    if (!chain) seeds.push_back({"sectors-4096", MakeCompoundFile(entries, 12)});
  }
  std::vector<MadeEntry> nested(1);
  // Each level adds a storage and, as its right sibling, a stream: entries 1 and 2 at level 0, 3
  // and 4 at level 1, up to 39 and 40. The storage's right link is set before the stream exists,
  // so the stream must be pushed next. The last storage stays empty.
  for (std::uint32_t level = 0, parent = 0; level < 20; ++level) {
    const auto storage = static_cast<std::uint32_t>(nested.size());
    nested.push_back(MadeEntry{.name = u"d", .kind = MadeEntry::kStorage, .right = storage + 1});
    nested.push_back(MadeEntry{.name = u"p.htm", .kind = MadeEntry::kStream});
    nested.back().content = VariedBytes(level + 1);
    // The parent is kept as an index because push_back may move the entries and leave a reference
    // dangling.
    nested[parent].child = storage;
    parent = storage;
  }
  seeds.push_back({"nested", MakeCompoundFile(nested)});
  std::vector<MadeEntry> cases(3);
  // The format compares names without regard to case, so these two siblings count as equal. Their
  // lengths, 100 and 200 bytes, tell which one a lookup found.
  cases[1] = MadeEntry{.name = u"Index.htm", .kind = MadeEntry::kStream, .right = 2};
  cases[2] = MadeEntry{.name = u"INDEX.HTM", .kind = MadeEntry::kStream};
  cases[1].content = VariedBytes(100);
  cases[2].content = VariedBytes(200);
  cases[0].child = 1;
  seeds.push_back({"same-name-in-two-cases", MakeCompoundFile(cases)});
  return seeds;
}

// Scripts that reach every part of the grammar: marks, values, quotes,
// placeholders, comments, and a break that refuses the text.
std::vector<Seed> RegistryScriptSeeds() {
  const std::pair<const char*, std::string_view> scripts[] = {
      {"class",
       "# The class and its prog ids.\n"
       "HKCR\n{\n"
       "  'x.Handler.1' = 'X Class'\n  {\n    'CLSID' = '{00000000-0000-0000-0000-000000000001}'\n "
       " }\n"
       "  keep 'CLSID'\n  {\n"
       "    replace '{00000000-0000-0000-0000-000000000001}' = 'X Class'\n    {\n"
       "      'InprocServer32' = '%MODULE%'\n      {\n"
       "        value 'ThreadingModel' = 'Apartment'\n      }\n    }\n  }\n}\n"},
      {"quotes", "HKCR { 'it''s' = '%MODULE%-%%-%NONE%' { value '' = '''' } }"},
      {"nested", "HKCR { 'a' { 'b' { 'c' { 'd' = 'e' } } } 'a' { 'f' } }"},
      {"empty", "HKCR { }"},
      {"broken", "HKCR { 'a' = 'x' { 'b' } 'c' = "},
  };
  std::vector<Seed> seeds;
  for (const auto& [name, text] : scripts) {
    // No prefix byte here: the input is the script text itself, without a terminator.
    seeds.push_back({name, std::vector<std::uint8_t>(text.begin(), text.end())});
  }
  return seeds;
}

#ifndef _WIN32
// Pages that reach every part of the markup reader: a title and headings,
// links, navigation, scripts, styles, comments, references, a charset
// declared, a tag cut short; each read as HTML, as a page's start and as
// plain text.
std::vector<Seed> PageTextSeeds() {
  // The legacy page holds single ISO-8859-1 bytes, which are not valid UTF-8. A hex escape takes
  // in every hex digit that follows, so the next character must not be one: \xef ends at the v.
  const std::pair<const char*, std::string_view> pages[] = {
      {"page",
       "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>The zones &amp; the "
       "shore</title><style>h1{color:red}</style><script>if (a < b) x = '</p>';</script></head>"
       "<body><nav><a href=\"/\">Home</a></nav><div role=\"navigation\">menu</div>"
       "<h1>Zones</h1><p>Tides &#8212; <a href=\"a.htm\">twice a day</a>&nbsp;<b>rise</b>"
       "<!-- hidden --><![CDATA[raw]]></p><h2 title=\"a > b\">Rock<br>pools</h2></body></html>"},
      {"legacy",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
       "<title>Caf\xe9</title><p>na\xefve &eacute &#x80; &#150;"},
      {"cut", "<p>open <a href='x'>link <h3>heading <!-- never closed <script>"},
  };
  std::vector<Seed> seeds;
  for (const auto& [name, text] : pages) {
    for (const std::uint8_t form : {0, 1, 2}) {
      // The braces make a vector that holds the one byte form; parentheses would make one of form
      // zero bytes.
      std::vector<std::uint8_t> bytes{form};
      bytes.insert(bytes.end(), text.begin(), text.end());
      seeds.push_back({std::string(name) + "-" + std::to_string(form), std::move(bytes)});
    }
  }
  return seeds;
}
#endif

}  // namespace

// An unknown target name gives an empty list, not an error, and so does page_text on Windows,
// where its seeds are not built.
std::vector<Seed> MakeSeeds(const std::string& target) {
  if (target == "request_url") return RequestSeeds();
  if (target == "settings") return SettingsSeeds();
  if (target == "content_stream") return ContentSeeds();
  if (target == "content_round_trip") return RoundTripSeeds();
  if (target == "storage_file") return StorageSeeds();
  if (target == "compound_file") return CompoundFileSeeds();
  if (target == "registry_script") return RegistryScriptSeeds();
#ifndef _WIN32
  if (target == "page_text") return PageTextSeeds();
#endif
  return {};
}
