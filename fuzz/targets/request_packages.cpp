/*
 * Fills a folder with packages and plain files for fuzzed requests to reach, and lists sample
 * requests against it. A table row sets one package's name, version and settings, while the
 * streams are the same in each, so one inner path can be asked of several versions. The sample
 * requests repeat the names written here as literals, so a renamed file or stream must be changed
 * in both places.
 */
#include "fuzz/targets/request_packages.h"

#include <stdexcept>
#include <string_view>

#include "package/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

struct PackageKind {
  const char* fileName;
  const char16_t* versionText;
  bool passwordRequired;
  bool writeSettings;
  const char16_t* startFile;
};

// Version 1.3 streams have no header, 1.4 on have one; the settings format
// of 1.9 carries every field.
constexpr PackageKind kPackages[] = {
    {"v13.amb", u"1.3", false, true, u"index.htm"},
    {"v14.amb", u"1.4", false, true, u"index.htm"},
    {"v19.qzv", u"1.9", false, true, u"pages/a.htm"},
    {"locked.amb", u"1.5", true, true, u"index.htm"},
    {"nostart.wlr", u"1.4", false, true, u""},
    {"nosettings.jxp", u"1.4", false, false, u""},
};

// The wrapping adds 26 bytes, so Html("s") is 27 bytes long.
std::vector<std::uint8_t> Html(std::string_view body) {
  const std::string text = "<html><body>" + std::string(body) + "</body></html>";
  return {text.begin(), text.end()};
}

}  // namespace

// A xorshift generator with a fixed start, so each call gives the same sequence and a longer
// result begins with the shorter one. The start must not be zero, because shifts and xors would
// keep it zero for ever. The first step gives 0x2B1F4D63, whose low byte 0x63 is stored.
std::vector<std::uint8_t> VariedBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = 2463534242u;
  for (std::uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

namespace {

// Turns a failed writer call into an exception that names the stream or package, so a run does not
// go on with an incomplete package.
void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw std::runtime_error(std::string("cannot write the fuzz package: ") + what);
}

void WritePackage(const std::filesystem::path& folder, const PackageKind& kind) {
  PackageWriterSettings settings;
  settings.settings.versionText = kind.versionText;
  settings.settings.startFile = kind.startFile;
  settings.settings.passwordRequired = kind.passwordRequired;
  // The first locked.amb sample request carries this same text in its query; change both together.
  if (kind.passwordRequired) settings.settings.password = u"secret";
  settings.writeSettingsStream = kind.writeSettings;
  const std::u16string path = (folder / kind.fileName).generic_u16string();
  PackageWriter writer(path.c_str(), settings);
  Check(writer.AddStream(u"index.htm", Html("start"), StreamEncoding::Both), "index.htm");
  Check(writer.AddStream(u"none.txt", Html("none"), StreamEncoding::None), "none.txt");
  Check(writer.AddStream(u"scramble.css", Html("s"), StreamEncoding::Scramble), "scramble.css");
  Check(writer.AddStream(u"compress.js", Html("c"), StreamEncoding::Compress), "compress.js");
  Check(writer.AddStream(u"pages/a.htm", Html("page a"), StreamEncoding::Both), "pages/a.htm");
  Check(writer.AddStream(u"pages/deep/b.png", std::vector<std::uint8_t>(3000, 0x89),
                         StreamEncoding::Compress),
        "pages/deep/b.png");
  // Larger than a small stream and than the handler's copy chunk.
  Check(writer.AddStream(u"big.bin", VariedBytes(kBigStreamBytes), StreamEncoding::None),
        "big.bin");
  // Stored through AddRawStream, which takes no encoding, since AddStream would code the bytes
  // into a well-formed stream.
  const std::uint8_t damaged[] = {1, 1, 0xFF, 0x00, 0x13, 0x37};
  Check(writer.AddRawStream(u"damaged.htm", damaged), "damaged.htm");
  // Reached only when each stream was added, as Check throws at the first failure.
  Check(writer.Commit(), kind.fileName);
}

}  // namespace

void WriteRequestPackages(const std::filesystem::path& folder) {
  for (const PackageKind& kind : kPackages) WritePackage(folder, kind);
  const auto text = Html("plain");
  WriteBytes(folder / "readme.txt", text);
  std::filesystem::create_directories(folder / "sub");
  WriteBytes(folder / "sub" / "inner.htm", text);
  // Has a package's extension but not its format, so a request for it meets a file that cannot be
  // opened as a compound file.
  WriteBytes(folder / "broken.amb", Bytes("this is no compound file"));
}

// The names with "missing" must stay unwritten above, or those requests would no longer ask for
// something absent.
std::vector<std::string> SampleRequests() {
  return {"v13.amb/index.htm",
          "v13.amb",
          "v14.amb/none.txt",
          "v14.amb/scramble.css",
          "v14.amb/compress.js",
          "v14.amb/pages/a.htm",
          "v14.amb/pages/deep/b.png",
          "v14.amb/big.bin",
          "v13.amb/big.bin",
          "v14.amb/damaged.htm",
          "v14.amb/missing.htm",
          "v14.amb/pages/missing/x.htm",
          "v19.qzv/",
          "locked.amb/index.htm?ambpswd=secret",
          "locked.amb/index.htm?a=1&AMBPSWD=wrong",
          "locked.amb",
          "nostart.wlr",
          "nosettings.jxp/index.htm",
          "broken.amb/index.htm",
          "readme.txt",
          "sub/inner.htm",
          "sub/",
          "missing.amb/x.htm",
          "v14.amb/../v13.amb/index.htm",
          "v14.amb%2fpages%2fa.htm"};
}
