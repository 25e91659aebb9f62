// Requests for streams inside packages: the content header and encodings,
// the walk through sub-storages, start files, passwords and their cache, the
// error pages of the package path, and concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Answers the password prompt without a person: counts the questions and
// gives the scripted answer.
struct ScriptedPrompt {
  // The policy takes the prompt as a plain function address with no object behind it, so the count
  // and the answer have to be static. They are atomic so that requests on several threads may ask
  // at once.
  static inline std::atomic<int> asked{0};
  static inline std::atomic<int> answer{kPromptCancelled};

  static int Ask(const char*) {
    ++asked;
    return answer.load();
  }
};

// The password cache is not reset between tests, so a test that expects a question or a refusal
// must use a path that was not accepted before.
class PackageRequestTest : public ::testing::Test {
 protected:
  // The prompt's statics outlive the fixture object. Without this reset, a test that sets
  // kPromptAccepted would change what the next one in the same process sees, and the counts of
  // questions would not start at 0.
  void SetUp() override {
    ScriptedPrompt::asked = 0;
    ScriptedPrompt::answer = kPromptCancelled;
  }
  // The fixture's requests follow its policy: the prompt above, the process's
  // password cache.
  Fetched Fetch(const std::u16string& url, ULONG readSize = 2048) {
    // The leading :: reaches the free function of the request runner; inside the class the plain
    // name finds this member, which takes no policy.
    return ::Fetch(url, policy, readSize);
  }
  FileRequestPolicy policy{&ScriptedPrompt::Ask};

  struct Stream {
    std::u16string innerPath;
    std::vector<std::uint8_t> plain;
    // Streams listed without an encoding go through both steps, so such tests also cover
    // unscrambling and decompressing.
    StreamEncoding encoding = StreamEncoding::Both;
  };

  // Failures are recorded with EXPECT because ASSERT needs a function returning void. A package
  // that could not be written therefore shows up as a failure here, and the test still goes on to
  // fetch from it.
  std::filesystem::path WritePackage(const std::string& name, const SettingsValues& settings,
                                     const std::vector<Stream>& streams) {
    const std::filesystem::path path = dir / name;
    PackageWriterSettings writerSettings;
    writerSettings.settings = settings;
    PackageWriter writer(path.u16string().c_str(), writerSettings);
    for (const Stream& stream : streams) {
      EXPECT_EQ(writer.AddStream(stream.innerPath, stream.plain, stream.encoding), S_OK);
    }
    EXPECT_EQ(writer.Commit(), S_OK);
    return path;
  }

  // An empty startFile means the package has none: a request that names no document then gets page
  // 204.
  static SettingsValues Version(std::u16string version, std::u16string startFile = u"") {
    SettingsValues values;
    values.versionText = std::move(version);
    values.startFile = std::move(startFile);
    return values;
  }

  // The flag and the text are set separately, so an empty password still gives a package that
  // requires one. The start file lets these tests also request the bare package path.
  static SettingsValues WithPassword(std::u16string password) {
    SettingsValues values = Version(u"1.9", u"index.htm");
    values.passwordRequired = true;
    values.password = std::move(password);
    return values;
  }

  TempDir dir;
};

TEST_F(PackageRequestTest, EveryEncodingOfEveryVersionDecodesToThePlainBytes) {
  const auto plain = PatternBytes(9000, 3);
  int n = 0;
  // Four versions times four encodings give sixteen packages, p1.amb to p16.amb. The running
  // number keeps a combination from being answered out of another's file.
  for (const std::u16string version : {u"1.3", u"1.4", u"1.9", u""}) {
    for (const StreamEncoding encoding : {StreamEncoding::None, StreamEncoding::Scramble,
                                          StreamEncoding::Compress, StreamEncoding::Both}) {
      const auto package = WritePackage("p" + std::to_string(++n) + ".amb", Version(version),
                                        {{u"page.htm", plain, encoding}});
      const Fetched fetched = Fetch(UrlOf(package, u"/page.htm"));
      EXPECT_EQ(fetched.body, plain) << "version '" << std::string(version.begin(), version.end())
                                     << "' encoding " << static_cast<int>(encoding);
      EXPECT_EQ(fetched.mimeType, u"text/html");
    }
  }
}

TEST_F(PackageRequestTest, HeaderFlagsCountAsSetWhenNonZeroOrMissing) {
  const auto plain = PatternBytes(300, 4);
  // The version given here must agree with the 1.9 in the package's settings below, since the
  // reader decodes by the package's version.
  const auto scrambled = EncodeContentStream(1.9, plain, StreamEncoding::Scramble);
  // The stored stream as the writer made it: flags 1, 0, then the payload.
  ASSERT_EQ(scrambled[0], 1);
  std::vector<std::uint8_t> sevenFlag = scrambled;
  // A reader that compared the flag with 1 would leave the payload scrambled, and the body would
  // differ from the plain bytes.
  sevenFlag[0] = 7;

  const std::filesystem::path path = dir / "flags.amb";
  PackageWriterSettings settings;
  settings.settings = Version(u"1.9");
  PackageWriter writer(path.u16string().c_str(), settings);
  // These bytes already carry their header, so they go in raw; AddStream would encode them a
  // second time.
  ASSERT_EQ(writer.AddRawStream(u"seven.txt", sevenFlag), S_OK);
  // The only byte clears the first flag, scrambling. The second, compression, is missing and so
  // counts as set, with nothing left to decompress.
  ASSERT_EQ(writer.AddRawStream(u"one.txt", std::vector<std::uint8_t>{0}), S_OK);
  ASSERT_EQ(writer.AddRawStream(u"none.txt", {}), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);

  EXPECT_EQ(Fetch(UrlOf(path, u"/seven.txt")).body, plain);
  EXPECT_TRUE(Fetch(UrlOf(path, u"/one.txt")).body.empty()) << "compressed empty payload";
  const Fetched empty = Fetch(UrlOf(path, u"/none.txt"));
  EXPECT_EQ(empty.startResult, S_OK);
  EXPECT_TRUE(empty.body.empty());
}

TEST_F(PackageRequestTest, StoredSizesAroundTheChunkAreServedWhole) {
  std::vector<Stream> streams;
  // Two flag bytes precede the payload, so 1998 and 3998 bytes are stored as 2000 and 4000, while
  // the other sizes end just past those marks: 1999 becomes 2001 and 4001 becomes 4003. A loop
  // that drops or repeats the last piece fails on one of them.
  for (const std::size_t size : {1998u, 1999u, 2000u, 3998u, 4000u, 4001u}) {
    // The letter comes from the number of streams so far, giving sa.bin to sf.bin. The size
    // doubles as the pattern's seed.
    streams.push_back({u"s" + std::u16string(1, u'a' + streams.size()) + u".bin",
                       PatternBytes(size, static_cast<unsigned>(size)), StreamEncoding::None});
  }
  const auto package = WritePackage("sizes.amb", Version(u"1.9"), streams);
  for (const Stream& stream : streams) {
    EXPECT_EQ(Fetch(UrlOf(package, u"/" + stream.innerPath)).body, stream.plain)
        << stream.plain.size();
  }
}

TEST_F(PackageRequestTest, WalksSubStoragesAndReportsTheWholeInnerPath) {
  const auto intro = PatternBytes(500, 5);
  const auto deep = PatternBytes(70, 6);
  const auto package = WritePackage("book.amb", Version(u"1.9"),
                                    {{u"pages/intro.htm", intro}, {u"a/b/deep.css", deep}});
  // Doubled slashes and other letter case lead to the same stream, yet the progress report repeats
  // the path as the request spelt it.
  for (const std::u16string inner :
       {u"/pages/intro.htm", u"/pages//intro.htm", u"/PAGES/Intro.HTM"}) {
    const Fetched fetched = Fetch(UrlOf(package, inner));
    EXPECT_EQ(fetched.body, intro);
    EXPECT_EQ(fetched.calls[1], Progress(BINDSTATUS_CONNECTING, inner));
  }
  const Fetched css = Fetch(UrlOf(package, u"/a/b/deep.css"));
  EXPECT_EQ(css.body, deep);
  EXPECT_EQ(css.mimeType, u"text/css");
  // The full order of the sink's calls is fixed here: the package's path with forward slashes, the
  // inner path twice, the type before any data, then one data report for all 70 bytes, and the
  // result last.
  EXPECT_EQ(css.calls, (std::vector<SinkCall>{
                           Progress(BINDSTATUS_FINDINGRESOURCE, package.generic_u16string()),
                           Progress(BINDSTATUS_CONNECTING, u"/a/b/deep.css"),
                           Progress(BINDSTATUS_SENDINGREQUEST, u"/a/b/deep.css"),
                           Progress(BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE, u"text/css"), Data(70),
                           Result(S_OK)}));
}

TEST_F(PackageRequestTest, StartFileServesARequestThatNamesNoDocument) {
  const auto index = PatternBytes(40, 7);
  const auto other = PatternBytes(41, 8);
  // The extension is not .amb, and the file is still opened as a package.
  const auto package = WritePackage("start.qzv", Version(u"1.9", u"index.htm"),
                                    {{u"index.htm", index}, {u"a.htm", other}});
  // A query alone names no document either. This package needs no password, so the one given has
  // no effect.
  for (const std::u16string rest : {u"", u"/", u"?ambpswd=x"}) {
    const Fetched fetched = Fetch(UrlOf(package, rest));
    EXPECT_EQ(fetched.body, index) << std::string(rest.begin(), rest.end());
    EXPECT_EQ(fetched.mimeType, u"text/html");
  }
  // The start file takes the place of the empty path before the sink is told, so the report names
  // /index.htm and not "/".
  EXPECT_EQ(Fetch(UrlOf(package, u"/")).calls[1], Progress(BINDSTATUS_CONNECTING, u"/index.htm"));
  EXPECT_EQ(Fetch(UrlOf(package, u"/a.htm")).body, other) << "a named document stays";

  const auto noStart = WritePackage("nostart.amb", Version(u"1.9"), {{u"a.htm", other}});
  EXPECT_EQ(Fetch(UrlOf(noStart)).body, ErrorPageBytes(204));
  EXPECT_EQ(Fetch(UrlOf(noStart, u"/")).body, ErrorPageBytes(204));
  // Only an empty rest or a single slash counts as naming no document; two slashes get a page of
  // their own.
  EXPECT_EQ(Fetch(UrlOf(noStart, u"//")).body, ErrorPageBytes(215));
}

TEST_F(PackageRequestTest, MissingPiecesOfThePackageGetTheirPages) {
  const auto package = WritePackage("parts.amb", Version(u"1.9"), {{u"pages/a.htm", Bytes("a")}});
  const Fetched gif = Fetch(UrlOf(package, u"/missing.gif"));
  EXPECT_EQ(gif.body, ErrorPageBytes(210));
  EXPECT_EQ(gif.mimeType, u"image/gif") << "the page goes out with the requested name's type";
  // Page 210 means the last name is not a stream in its storage; 214 means a name before it is not
  // a storage. That is why the stream a.htm, used as a folder below, gives 214.
  EXPECT_EQ(Fetch(UrlOf(package, u"/pages")).body, ErrorPageBytes(210)) << "a storage is no stream";
  EXPECT_EQ(Fetch(UrlOf(package, u"/nodir/a.htm")).body, ErrorPageBytes(214));
  EXPECT_EQ(Fetch(UrlOf(package, u"/pages/a.htm/x.htm")).body, ErrorPageBytes(214));
}

TEST_F(PackageRequestTest, UnreadablePackagesGetTheSecurityPage) {
  const auto notCompound = dir.WriteFile("plain.amb", Bytes("just some text"));
  EXPECT_EQ(Fetch(UrlOf(notCompound, u"/a.htm")).body, ErrorPageBytes(206));

  const std::filesystem::path noSettings = dir / "nosettings.amb";
  PackageWriterSettings settings;
  // The file is a valid compound file this time, but without the settings stream it is refused
  // with the same page as plain text.
  settings.writeSettingsStream = false;
  PackageWriter writer(noSettings.u16string().c_str(), settings);
  ASSERT_EQ(writer.AddRawStream(u"a.htm", Bytes("a")), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
  EXPECT_EQ(Fetch(UrlOf(noSettings, u"/a.htm")).body, ErrorPageBytes(206));
}

TEST_F(PackageRequestTest, UndecodableSettingsGiveAnOpenPackageWithoutStartFile) {
  const std::filesystem::path path = dir / "noise.amb";
  PackageWriterSettings settings;
  settings.writeSettingsStream = false;
  PackageWriter writer(path.u16string().c_str(), settings);
  // The writer's own settings stream is switched off so that this noise can take its name. A
  // stream that is present but undecodable leaves the default settings, whereas a missing one ends
  // in page 206.
  ASSERT_EQ(writer.AddRawStream(u"_settings", PatternBytes(300, 9)), S_OK);
  ASSERT_EQ(writer.AddRawStream(u"a.txt", Bytes("plain")), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
  // Version 0: no header, so the stream is decoded and unscrambled as a whole;
  // it is served (as whatever that gives), with no password asked.
  EXPECT_EQ(Fetch(UrlOf(path, u"/a.txt")).startResult, S_OK);
  EXPECT_EQ(ScriptedPrompt::asked, 0);
  EXPECT_EQ(Fetch(UrlOf(path)).body, ErrorPageBytes(204));
}

TEST_F(PackageRequestTest, PasswordFromTheQueryIsRememberedForThePath) {
  const auto index = PatternBytes(20, 10);
  const auto package =
      WritePackage("locked.amb", WithPassword(u"Secret 1"), {{u"index.htm", index}});

  // The query is unescaped before the comparison: Secret%201 becomes "Secret 1".
  const Fetched right = Fetch(UrlOf(package, u"/index.htm?ambpswd=Secret%201"));
  EXPECT_EQ(right.body, index);
  EXPECT_EQ(ScriptedPrompt::asked, 0);

  // This must follow the accepted request: the remembered path lets it in before the wrong
  // password could matter.
  EXPECT_EQ(Fetch(UrlOf(package, u"/index.htm?ambpswd=wrong")).body, index);
  EXPECT_EQ(Fetch(UrlOf(package)).body, index);
  EXPECT_EQ(ScriptedPrompt::asked, 0) << "the accepted path asks no more";
}

TEST_F(PackageRequestTest, WrongPasswordAsksAndCancellingRefusesEveryTime) {
  const auto index = PatternBytes(20, 11);
  const auto package = WritePackage("ask.amb", WithPassword(u"pw"), {{u"index.htm", index}});

  // The mismatch does not refuse by itself. It leads to the prompt, and the scripted cancel then
  // gives page 205, so this request and the next each add one question.
  EXPECT_EQ(Fetch(UrlOf(package, u"/?ambpswd=PW")).body, ErrorPageBytes(205)) << "case counts";
  EXPECT_EQ(Fetch(UrlOf(package)).body, ErrorPageBytes(205));
  EXPECT_EQ(ScriptedPrompt::asked, 2) << "a refusal is not remembered";

  ScriptedPrompt::answer = kPromptAccepted;
  EXPECT_EQ(Fetch(UrlOf(package, u"/index.htm")).body, index);
  // The prompt's acceptance was remembered by the request before, so two requests cost one
  // question and the count goes from 2 to 3.
  EXPECT_EQ(Fetch(UrlOf(package, u"/index.htm")).body, index);
  EXPECT_EQ(ScriptedPrompt::asked, 3);

  // Another spelling of the same file is another entry of the cache.
  const std::u16string doubled = UrlOf(dir.Path(), u"//ask.amb/index.htm");
  // With the prompt cancelling again, a cache entry shared by both spellings would serve the
  // index; page 205 and a fourth question show that the entries are separate.
  ScriptedPrompt::answer = kPromptCancelled;
  EXPECT_EQ(Fetch(doubled).body, ErrorPageBytes(205));
  EXPECT_EQ(ScriptedPrompt::asked, 4);
#ifdef _WIN32
  // File names that differ only in letter case name the same file here.
  EXPECT_EQ(Fetch(UrlOf(dir.Path(), u"/ASK.AMB/index.htm")).body, ErrorPageBytes(205));
  EXPECT_EQ(ScriptedPrompt::asked, 5);
#endif
}

TEST_F(PackageRequestTest, PackagesWithoutPasswordOrWithAnEmptyOneNeverAsk) {
  const auto index = PatternBytes(20, 12);
  const auto open =
      WritePackage("open.amb", Version(u"1.9", u"index.htm"), {{u"index.htm", index}});
  EXPECT_EQ(Fetch(UrlOf(open, u"/?ambpswd=anything")).body, index);
  const auto empty = WritePackage("emptypw.amb", WithPassword(u""), {{u"index.htm", index}});
  // A request without a password matches the empty one, so it is admitted without a question.
  EXPECT_EQ(Fetch(UrlOf(empty)).body, index);
  EXPECT_EQ(ScriptedPrompt::asked, 0);
  // A non-empty password can never match an empty one: only a prompt (which
  // refuses empty input) could let it in.
  const auto emptyToo = WritePackage("emptypw2.amb", WithPassword(u""), {{u"index.htm", index}});
  // This needs the second package: emptypw.amb has already been admitted, and a remembered path
  // would hide the mismatch.
  EXPECT_EQ(Fetch(UrlOf(emptyToo, u"/?ambpswd=x")).body, ErrorPageBytes(205));
  EXPECT_EQ(ScriptedPrompt::asked, 1);
}

TEST_F(PackageRequestTest, ThreadsReadingOnePackageWaitForEachOther) {
  std::vector<Stream> streams;
  for (int i = 0; i < 4; ++i) {
    // Lengths and seeds differ from stream to stream, so a body mixed up between threads cannot
    // compare equal.
    streams.push_back(
        {u"s" + std::u16string(1, u'0' + i) + u".htm", PatternBytes(30000 + i, 20 + i)});
  }
  const auto package = WritePackage("shared.amb", Version(u"1.9"), streams);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // The start is shifted by t: thread 1 reads streams 1, 2, 3, 0 and so on, so the threads
        // tend to want different streams of the one file at the same time.
        const Stream& stream = streams[(t + i) % streams.size()];
        if (Fetch(UrlOf(package, u"/" + stream.innerPath)).body != stream.plain) ++wrong;
      }
    });
  }
  // The joins come before the count is read and before the streams the threads refer to go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

#ifndef _WIN32
TEST_F(PackageRequestTest, ProcessesReadingOnePackageWaitForEachOther) {
  const auto plain = PatternBytes(200000, 30);
  const auto package = WritePackage("processes.amb", Version(u"1.9"), {{u"big.htm", plain}});
  const std::u16string url = UrlOf(package, u"/big.htm");
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i < 10 && ok; ++i) ok = Fetch(url).body == plain;
      // The child reports through its exit status, since a gtest failure recorded in its copy of
      // the process would never reach the parent. _exit skips destructors, so the child neither
      // runs on into the remaining tests nor destroys the fixture's directory while others read
      // from it.
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  // The parent reads alongside its three children. EXPECT keeps going after a mismatch, so the
  // children are still waited for.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Fetch(url).body, plain);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so WIFEXITED is checked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}
#endif

}  // namespace

namespace {

// A damaged package ends a request with a page or a body, never a crash: the
// same package cut short at every sector boundary, and with bytes flipped.
// Natively only: the Windows build reads packages with the system's storage
// code, which under Wine can loop for ever on some damaged files.
#ifndef _WIN32
TEST_F(PackageRequestTest, DamagedPackagesEndWithAPageOrABody) {
  const auto package = WritePackage(
      "whole.amb", Version(u"1.9", u"index.htm"),
      {{u"index.htm", PatternBytes(3000, 40)}, {u"pages/a.htm", PatternBytes(9000, 41)}});
  const std::vector<std::uint8_t> whole = ReadBytes(package);
  ASSERT_GT(whole.size(), 2048u);
  std::vector<std::vector<std::uint8_t>> damaged;
  // The first cut, at 0, is an empty file. More than 2048 bytes, asserted above, guarantee at
  // least five cuts.
  for (std::size_t cut = 0; cut < whole.size(); cut += 512) {
    damaged.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  // 97 shares no factor with 512, so the flips fall on different places within the sectors: 0 to
  // 485 in the first, then 582, which is offset 70 of the second.
  for (std::size_t at = 0; at < whole.size(); at += 97) {
    damaged.push_back(whole);
    // XOR with a non-zero value changes the byte whatever it held, so no copy stays whole.
    damaged.back()[at] ^= 0x5A;
  }
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto broken = dir.WriteFile("broken" + std::to_string(i) + ".amb", damaged[i]);
    // The first request depends on the settings for its start file, the second on the walk into a
    // storage. Should the damage lead to a password question, the fixture's prompt cancels at
    // once.
    for (const std::u16string rest : {u"", u"/pages/a.htm"}) {
      const Fetched fetched = Fetch(UrlOf(broken, rest));
      // Error pages also start with S_OK, so this holds whether the stream or a page is served.
      // The content is left unchecked because a flip may lie inside the payload; only the reported
      // length must match what was read.
      EXPECT_EQ(fetched.startResult, S_OK) << i;
      EXPECT_EQ(fetched.body.size(), fetched.byteCount) << i;
    }
  }
}
#endif

}  // namespace
