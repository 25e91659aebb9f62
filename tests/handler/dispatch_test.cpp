// A request from URL to body for everything that is not a package: the URL
// grammar, plain files, error pages, the reports and the reads.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "handler/request_dispatch.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// A file of `size` bytes that takes no room on the disk: its size is set,
// nothing is written.
void MakeSparseFile(const fs::path& file, std::uint64_t size) {
#ifdef _WIN32
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + file.string());
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  const bool sized = SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
  CloseHandle(handle);
#else
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
#endif
  if (!sized) throw std::runtime_error("cannot size " + file.string());
}

#ifndef _WIN32
// A socket bound to `file`, closed again: the name stays behind as a socket.
void MakeSocket(const fs::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = file.string();
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound =
      fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("cannot bind " + path);
}
#endif

class DispatchTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST(UrlGrammar, PackageNamesByTheirLastExtension) {
  struct Case {
    std::u16string_view name;
    bool package;
  };
  for (const Case c : {Case{u"C:/a/book.amb", true}, Case{u"C:/a/BOOK.QZV", true},
                       Case{u"x.wlr", true}, Case{u"x.dbx", true}, Case{u"x.Jxp", true},
                       Case{u"C:/a.jxp/b", false}, Case{u"C:/a/book.amb.txt", false},
                       Case{u"noextension", false}, Case{u"x.ambx", false}, Case{u"", false}}) {
    EXPECT_EQ(IsPackageName(c.name), c.package) << std::string(c.name.begin(), c.name.end());
  }
}

TEST(UrlGrammar, QueryGivesThePasswordOfTheLastAmbpswdKey) {
  struct Case {
    std::u16string_view query;
    const char* password;
  };
  for (const Case c :
       {Case{u"ambpswd=secret", "secret"}, Case{u"AmbPswd=Mixed", "Mixed"},
        Case{u"x=1&&ambpswd=a=b&y", "a=b"}, Case{u"ambpswd=one&ambpswd=two", "two"},
        Case{u"ambpswd", ""}, Case{u"ambpswd=", ""}, Case{u"other=1", ""}, Case{u"", ""}}) {
    const std::u16string password = QueryPassword(c.query);
    EXPECT_EQ(std::string(password.begin(), password.end()), c.password)
        << std::string(c.query.begin(), c.query.end());
  }
}

// The split of canonical URLs, in both kinds of text: the handler splits
// UTF-16, the server 8-bit text, and both must agree.
TEST(UrlGrammar, SplitsAtTheFirstSlashAfterTheFirstDot) {
  struct Case {
    std::string_view url;
    bool valid;
    std::string_view file;
    std::string_view inner;
    std::string_view password;
    bool package;
    bool hasInner;
    bool blank;
  };
  const Case cases[] = {
      {"ambrel://C:/docs/book.jxp/index.htm", true, "C:/docs/book.jxp", "/index.htm", "", true,
       true, false},
      {"ambrel://C:/docs/book.jxp/pages/intro.htm", true, "C:/docs/book.jxp", "/pages/intro.htm",
       "", true, true, false},
      {"ambrel://C:/docs/book.jxp", true, "C:/docs/book.jxp", "", "", true, false, false},
      {"ambrel://C:/docs/book.jxp/", true, "C:/docs/book.jxp", "/", "", true, true, false},
      {"ambrel://C:/docs/book.jxp/a.htm?x=1&ambpswd=s=t", true, "C:/docs/book.jxp", "/a.htm", "s=t",
       true, true, false},
      {"ambrel://C:/docs/book.jxp?AMBPSWD=pw", true, "C:/docs/book.jxp", "", "pw", true, false,
       false},
      {"ambrel://C:/docs/readme.txt", true, "C:/docs/readme.txt", "/readme.txt", "", false, false,
       false},
      {"ambrel://C:\\docs\\readme.txt", true, "C:\\docs\\readme.txt", "/readme.txt", "", false,
       false, false},
      {"ambrel://C:/docs/readme.txt/", true, "C:/docs/readme.txt", "/", "", false, true, false},
      {"ambrel://C:/docs/notes", true, "C:/docs/notes", "/notes", "", false, false, false},
      {"ambrel://notes", true, "notes", "notes", "", false, false, false},
      {"ambrel://C:/my.docs/book.jxp/index.htm", true, "C:/my.docs", "/book.jxp/index.htm", "",
       false, true, false},
      // A query holding '/' after a package without inner path moves the split.
      {"ambrel://C:/docs/book.amb?ambpswd=a/b", true, "C:/docs/book.amb?ambpswd=a", "/b", "", false,
       true, false},
      {"ambrel://blank", true, "blank", "", "", false, false, true},
      {"ambrel://blank/?ambpswd=x", true, "blank", "", "", false, false, true},
      {"ambrel://Blank", true, "Blank", "Blank", "", false, false, false},
      {"JXP://x/a.amb", true, "x/a.amb", "", "", true, false, false},
      {"AMBx://x/a.amb", true, "x/a.amb", "", "", true, false, false},
      {"ambrel://", true, "", "", "", false, false, false},
      {"ambrel:C:/docs/book.amb", false, "", "", "", false, false, false},
      {"http://x/a.amb", false, "", "", "", false, false, false},
      {"am", false, "", "", "", false, false, false},
  };
  for (const Case& c : cases) {
    const std::u16string wide(c.url.begin(), c.url.end());
    const std::optional<RequestUrl> parsed = ParseRequestUrl(std::u16string_view(wide));
    const std::optional<NarrowRequestUrl> narrow = ParseRequestUrl(c.url);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.url;
    ASSERT_EQ(narrow.has_value(), c.valid) << c.url;
    if (!c.valid) continue;
    for (const NarrowRequestUrl& got :
         {*narrow,
          NarrowRequestUrl{std::string(parsed->file.begin(), parsed->file.end()),
                           std::string(parsed->innerPath.begin(), parsed->innerPath.end()),
                           std::string(parsed->queryPassword.begin(), parsed->queryPassword.end()),
                           parsed->isPackage, parsed->hasInnerPath, parsed->blank}}) {
      EXPECT_EQ(got.file, c.file) << c.url;
      EXPECT_EQ(got.innerPath, c.inner) << c.url;
      EXPECT_EQ(got.queryPassword, c.password) << c.url;
      EXPECT_EQ(got.isPackage, c.package) << c.url;
      EXPECT_EQ(got.hasInnerPath, c.hasInner) << c.url;
      EXPECT_EQ(got.blank, c.blank) << c.url;
    }
  }
}

TEST_F(DispatchTest, InvalidUrlsGetTheirPagesWithoutFindingAnything) {
  for (const std::u16string url :
       {u"ambrel:C:/docs/book.amb", u"http://example/x.htm", u"xyz://a/b.htm"}) {
    const Fetched fetched = Fetch(url);
    EXPECT_EQ(fetched.startResult, S_OK);
    EXPECT_EQ(fetched.body, ErrorPageBytes(217));
    EXPECT_EQ(fetched.byteCount, fetched.body.size());
    EXPECT_EQ(fetched.calls, (std::vector<SinkCall>{Data(fetched.byteCount), Result(S_OK)}))
        << "no FINDINGRESOURCE before the scheme check";
  }
}

TEST_F(DispatchTest, BlankIsTheEmptyPageButOnlyInSmallLetters) {
  for (const std::u16string url : {u"ambrel://blank", u"ambrel://blank/", u"JXP://blank"}) {
    const Fetched fetched = Fetch(url);
    EXPECT_EQ(fetched.body, ErrorPageBytes(218));
    EXPECT_EQ(fetched.mimeType, u"");
    EXPECT_EQ(fetched.calls, (std::vector<SinkCall>{Data(fetched.byteCount), Result(S_OK)}));
  }
  const Fetched capital = Fetch(u"ambrel://Blank");
  EXPECT_EQ(capital.body, ErrorPageBytes(216));
}

TEST_F(DispatchTest, NothingAfterTheSlashesLooksForAnEmptyPath) {
  const Fetched fetched = Fetch(u"ambrel://");
  EXPECT_EQ(fetched.body, ErrorPageBytes(216));
  EXPECT_EQ(fetched.calls, (std::vector<SinkCall>{Progress(BINDSTATUS_FINDINGRESOURCE, u""),
                                                  Data(fetched.byteCount), Result(S_OK)}));
}

TEST_F(DispatchTest, PlainFileIsServedWithTheReportsInOrder) {
  const auto bytes = PatternBytes(5000);
  const auto file = dir.WriteFile("readme.txt", bytes);
  const Fetched fetched = Fetch(UrlOf(file));
  EXPECT_EQ(fetched.startResult, S_OK);
  EXPECT_EQ(fetched.body, bytes);
  EXPECT_EQ(fetched.mimeType, u"text/plain");
  EXPECT_EQ(fetched.calls,
            (std::vector<SinkCall>{Progress(BINDSTATUS_FINDINGRESOURCE, file.generic_u16string()),
                                   Progress(BINDSTATUS_CONNECTING, u"/readme.txt"),
                                   Progress(BINDSTATUS_SENDINGREQUEST, u"/readme.txt"),
                                   Progress(BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE, u"text/plain"),
                                   Data(5000), Result(S_OK)}));
}

TEST_F(DispatchTest, PlainFileSizesAroundTheChunk) {
  for (const std::size_t size : {0u, 1u, 1999u, 2000u, 2001u, 4000u, 70000u}) {
    const auto bytes = PatternBytes(size, static_cast<unsigned>(size));
    const auto file = dir.WriteFile("f" + std::to_string(size) + ".htm", bytes);
    const Fetched fetched = Fetch(UrlOf(file));
    EXPECT_EQ(fetched.body, bytes) << size;
    EXPECT_EQ(fetched.byteCount, size);
    EXPECT_EQ(fetched.mimeType, u"text/html");
  }
}

TEST_F(DispatchTest, QueryIsCutBeforeThePlainFileIsLookedFor) {
  const auto bytes = PatternBytes(10);
  const auto file = dir.WriteFile("notes.txt", bytes);
  EXPECT_EQ(Fetch(UrlOf(file, u"?ambpswd=x&y=2")).body, bytes);
}

TEST_F(DispatchTest, FormAPlainFileKeepsTheRestOfTheUrlAndNoType) {
  const auto bytes = PatternBytes(10);
  const auto file = dir.WriteFile("readme.txt", bytes);
  const Fetched fetched = Fetch(UrlOf(file, u"/"));
  EXPECT_EQ(fetched.body, bytes);
  EXPECT_EQ(fetched.mimeType, u"");
  EXPECT_EQ(fetched.calls[1], Progress(BINDSTATUS_CONNECTING, u"/"));
}

TEST_F(DispatchTest, NameWithoutExtensionKeepsNoTypeAndUnknownExtensionsClearIt) {
  const auto noDot = dir.WriteFile("notes", PatternBytes(3));
  const Fetched plain = Fetch(UrlOf(noDot));
  EXPECT_EQ(plain.mimeType, u"");
  EXPECT_EQ(plain.calls[1], Progress(BINDSTATUS_CONNECTING, u"/notes"));
  const auto unknown = dir.WriteFile("data.unknownext", PatternBytes(3));
  EXPECT_EQ(Fetch(UrlOf(unknown)).mimeType, u"");
  const auto upper = dir.WriteFile("PAGE.HTM", PatternBytes(3));
  EXPECT_EQ(Fetch(UrlOf(upper)).mimeType, u"text/html");
}

TEST_F(DispatchTest, MissingFilesAndFoldersGetTheirPages) {
  EXPECT_EQ(Fetch(UrlOf(dir / "missing.htm")).body, ErrorPageBytes(216));
  std::filesystem::create_directories(dir / "my.docs");
  // A folder with a dot splits as a file followed by a path: it exists but
  // cannot be read as a file.
  EXPECT_EQ(Fetch(UrlOf(dir / "my.docs", u"/book.jxp/index.htm")).body, ErrorPageBytes(220));
  EXPECT_EQ(Fetch(UrlOf(dir / "no.docs", u"/book.jxp/index.htm")).body, ErrorPageBytes(216));
}

// Names that exist but are no file to serve whole: what is not a file of the
// file system is answered as a missing file, at once (a FIFO has no writer, a
// device never ends); a folder or a file too large for the body's 32-bit size
// cannot be read.
TEST_F(DispatchTest, ThingsThatAreNotFilesOrTooLargeGetTheirPagesAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    unsigned page;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& at) { fs::create_directory(at); }, 220},
      {"huge.bin", [](const fs::path& at) { MakeSparseFile(at, (std::uint64_t{1} << 32) + 16); },
       220},
#ifdef _WIN32
      // A device name names the device in every folder.
      {"NUL", [](const fs::path&) {}, 216},
#else
      {"pipe.htm", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, 216},
      {"socket.htm", MakeSocket, 216},
      {"zero.htm", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, 216},
      {"null.htm", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, 216},
#endif
  };
  for (const Case& c : cases) {
    const fs::path at = dir / c.name;
    c.make(at);
    const Fetched fetched = Fetch(UrlOf(at));
    EXPECT_EQ(fetched.startResult, S_OK) << c.name;
    EXPECT_EQ(fetched.errorPage, c.page) << c.name;
    EXPECT_EQ(fetched.body, ErrorPageBytes(c.page)) << c.name;
  }
}

TEST_F(DispatchTest, EscapedBlankReachesTheFileSystemAsABlank) {
  const auto bytes = PatternBytes(7);
  dir.WriteFile("my docs/page.htm", bytes);
  const std::u16string url = UrlOf(dir.Path(), u"/my%20docs/page.htm");
  EXPECT_EQ(Fetch(url).body, bytes);
}

TEST_F(DispatchTest, ReadsDeliverTheBodyInTheBrowsersPieces) {
  struct Case {
    std::size_t size;
    ULONG piece;
    bool result;  // whether the closing short read reports the result
  };
  for (const Case c : {Case{5000, 2048, true}, Case{4096, 2048, false}, Case{0, 2048, false}}) {
    const auto file = dir.WriteFile("body" + std::to_string(c.size) + ".txt", PatternBytes(c.size));
    const Fetched fetched = Fetch(UrlOf(file), c.piece);
    EXPECT_EQ(fetched.body.size(), c.size);
    EXPECT_EQ(fetched.calls.back() == Result(S_OK), c.result) << c.size;
  }
}

}  // namespace
