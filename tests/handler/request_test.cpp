// The request core called directly, with no protocol object: what it answers
// a package's stream, a plain file and the failures with, and a package that
// its caller opened already.
#include "handler/request.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "package/package_writer.h"
#include "package/request_policy.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::uint8_t> BodyOf(const Answer& answer) {
  const MemoryStream& body = *answer.body.Get();
  return {body.Data(), body.Data() + body.Size()};
}

// A policy whose packages can only come from the caller.
class NoOpeningPolicy final : public RequestPolicy {
 public:
  std::unique_ptr<OpenedPackage> Open(const char*) override {
    ++opened;
    throw std::runtime_error("no package is opened here");
  }
  bool Admit(const char*, const PackageSettings&, const char*) override { return true; }
  int opened = 0;
};

class RequestCoreTest : public ::testing::Test {
 protected:
  RequestCoreTest() {
    SettingsValues settings;
    settings.versionText = u"1.9";
    settings.startFile = u"index.htm";
    PackageWriter writer(package.u16string().c_str(), {settings});
    EXPECT_EQ(writer.AddStream(u"index.htm", page, StreamEncoding::Both), S_OK);
    EXPECT_EQ(writer.AddStream(u"pages/deep.htm", deep, StreamEncoding::Compress), S_OK);
    EXPECT_EQ(writer.Commit(), S_OK);
  }

  Answer AnswerUrl(const std::u16string& url, RequestPolicy& policy) {
    std::optional<Request> request = RequestOfUrl(url.c_str());
    EXPECT_TRUE(request.has_value());
    return AnswerRequest(std::move(*request), policy, NewBodyStream(policy));
  }
  Answer AnswerUrl(const std::u16string& url) { return AnswerUrl(url, policy); }

  TempDir dir;
  std::filesystem::path package = dir / "book.amb";
  std::vector<std::uint8_t> page = PatternBytes(4500, 3);
  std::vector<std::uint8_t> deep = PatternBytes(2000, 4);
  FileRequestPolicy policy{&NobodyToAsk, nullptr};
};

TEST_F(RequestCoreTest, PackageStreamsAreServedWithTheTypeAndInnerPathOfTheStream) {
  const Answer start = AnswerUrl(UrlOf(package));
  EXPECT_EQ(start.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(start), page);
  EXPECT_EQ(start.ByteCount(), page.size());
  EXPECT_EQ(start.mimeType, u"text/html");
  EXPECT_EQ(start.innerPath, u"/index.htm");

  const Answer nested = AnswerUrl(UrlOf(package, u"/pages//deep.htm"));
  EXPECT_EQ(nested.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(nested), deep);
  EXPECT_EQ(nested.innerPath, u"/pages//deep.htm");
  EXPECT_EQ(nested.errorPage, 0u);
}

TEST_F(RequestCoreTest, PlainFilesAreServedAsTheyAre) {
  const std::vector<std::uint8_t> text = PatternBytes(2000, 9);
  const std::filesystem::path file = dir.WriteFile("notes.txt", {text.begin(), text.end()});
  const Answer answer = AnswerUrl(UrlOf(file));
  EXPECT_EQ(answer.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(answer), text);
  EXPECT_EQ(answer.mimeType, u"text/plain");
  EXPECT_EQ(answer.innerPath, u"/notes.txt");
}

// The URL's file is kept as it was spelt, for the browser's reports; the path
// the core hands on is made from it once: UTF-8, '/' between names, letter
// case kept (the password cache tells spellings apart).
TEST(RequestTarget, CarriesTheFileInTheCoresOnePathForm) {
  const struct {
    std::u16string url;
    std::u16string file;
    std::string filePath;
  } cases[] = {
      {u"ambrel://C:\\Books\\Guide.amb/index.htm", u"C:\\Books\\Guide.amb", "C:/Books/Guide.amb"},
      {u"ambrel://c:/books\\caf\u00E9.txt", u"c:/books\\caf\u00E9.txt", "c:/books/caf\xC3\xA9.txt"},
      {u"ambrel://notes", u"notes", "notes"},
  };
  for (const auto& c : cases) {
    const std::optional<Request> request = RequestOfUrl(c.url.c_str());
    ASSERT_TRUE(request.has_value() && request->url.has_value());
    EXPECT_EQ(request->url->file, c.file);
    EXPECT_EQ(request->url->filePath, c.filePath);
  }
}

// A name beyond ASCII that the code page holds reaches the file system as
// the same name, for a plain file and for a package alike.
TEST_F(RequestCoreTest, NamesBeyondAsciiReachTheFileSystemAsTheyAre) {
  const std::filesystem::path folder = dir.Path() / std::filesystem::path(u"caf\u00E9");
  std::filesystem::create_directories(folder);
  const std::vector<std::uint8_t> text = PatternBytes(1200, 5);
  const std::filesystem::path file = folder / std::filesystem::path(u"r\u00E9sum\u00E9.txt");
  WriteBytes(file, text);
  const std::filesystem::path book = folder / std::filesystem::path(u"livre\u00E9.amb");
  std::filesystem::copy_file(package, book);

  const Answer plain = AnswerUrl(UrlOf(file));
  EXPECT_EQ(plain.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(plain), text);
  const Answer stream = AnswerUrl(UrlOf(book, u"/pages/deep.htm"));
  EXPECT_EQ(stream.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(stream), deep);
}

// A type the built-in table lacks comes from the system's table natively;
// the Windows build reports the table alone, so none.
TEST_F(RequestCoreTest, TypesTheTableLacksComeFromTheSystemNatively) {
  const std::filesystem::path logo = dir.WriteFile("logo.svg", {'<', 's', 'v', 'g', '>'});
  const Answer answer = AnswerUrl(UrlOf(logo));
  EXPECT_EQ(answer.kind, AnswerKind::kServed);
#ifdef _WIN32
  EXPECT_EQ(answer.mimeType, u"");
#else
  EXPECT_EQ(answer.mimeType, u"image/svg+xml");
#endif
}

TEST_F(RequestCoreTest, FailuresAreAnsweredWithTheirPages) {
  struct Case {
    std::u16string url;
    std::uint32_t page;
    std::u16string mimeType;
  };
  for (const Case& c : {
           Case{u"ambrel:no-slashes.amb", 217, u""},
           Case{u"ambrel://blank", 218, u""},
           Case{UrlOf(dir / "missing.htm"), 216, u"text/html"},
           Case{UrlOf(package, u"/missing.gif"), 210, u"image/gif"},
           Case{UrlOf(package, u"//"), 215, u""},
           Case{UrlOf(package, u"/nodir/page.htm"), 214, u""},
       }) {
    SCOPED_TRACE(std::string(c.url.begin(), c.url.end()));
    const Answer answer = AnswerUrl(c.url);
    EXPECT_EQ(answer.kind, AnswerKind::kErrorPage);
    EXPECT_EQ(answer.errorPage, c.page);
    EXPECT_EQ(BodyOf(answer), ErrorPageBytes(c.page));
    EXPECT_EQ(answer.mimeType, c.mimeType);
  }
}

// An account of a fixed number of bytes.
class LimitedAccount final : public MemoryAccount {
 public:
  explicit LimitedAccount(std::uint64_t limit) : limit_(limit) {}
  bool TryCharge(std::uint64_t bytes) override {
    if (bytes > limit_ - charged_) return false;
    charged_ += bytes;
    return true;
  }
  void Release(std::uint64_t bytes) noexcept override { charged_ -= bytes; }

 private:
  const std::uint64_t limit_;
  std::uint64_t charged_ = 0;
};

// The file policy, its answers' memory drawn from a small account.
class LittleMemoryPolicy final : public RequestPolicy {
 public:
  explicit LittleMemoryPolicy(std::uint64_t bytes)
      : account_(std::make_shared<LimitedAccount>(bytes)) {}
  std::unique_ptr<OpenedPackage> Open(const char* path) override { return files_.Open(path); }
  bool Admit(const char* path, const PackageSettings& settings, const char* query) override {
    return files_.Admit(path, settings, query);
  }
  std::shared_ptr<MemoryAccount> Memory() override { return account_; }

 private:
  FileRequestPolicy files_{&NobodyToAsk, nullptr};
  std::shared_ptr<LimitedAccount> account_;
};

// A body the answer's memory cannot hold whole is never served cut short as
// if it were all.
TEST_F(RequestCoreTest, ABodyLargerThanItsMemoryIsRefusedNotCut) {
  const std::vector<std::uint8_t> large = PatternBytes(300000, 5);
  const std::filesystem::path big = dir / "big.amb";
  {
    SettingsValues settings;
    settings.versionText = u"1.9";
    PackageWriter writer(big.u16string().c_str(), {settings});
    ASSERT_EQ(writer.AddStream(u"both.htm", large, StreamEncoding::Both), S_OK);
    ASSERT_EQ(writer.AddStream(u"plain.htm", large, StreamEncoding::None), S_OK);
    ASSERT_EQ(writer.Commit(), S_OK);
  }
  const std::filesystem::path file = dir.WriteFile("big.txt", {large.begin(), large.end()});
  for (const std::u16string& url :
       {UrlOf(big, u"/both.htm"), UrlOf(big, u"/plain.htm"), UrlOf(file)}) {
    SCOPED_TRACE(std::string(url.begin(), url.end()));
    LittleMemoryPolicy little(128 * 1024);
    const Answer answer = AnswerUrl(url, little);
    EXPECT_EQ(answer.kind, AnswerKind::kErrorPage);
    EXPECT_EQ(answer.errorPage, 208u);
    LittleMemoryPolicy enough(1024 * 1024);
    EXPECT_EQ(BodyOf(AnswerUrl(url, enough)), large);
  }
}

TEST_F(RequestCoreTest, APackageItsCallerOpenedIsServedWithoutOpeningItAgain) {
  NoOpeningPolicy noOpening;
  const Answer refused = AnswerUrl(UrlOf(package, u"/index.htm"), noOpening);
  EXPECT_EQ(refused.errorPage, 206u);
  EXPECT_EQ(noOpening.opened, 1);

  std::optional<Request> request = RequestOfUrl(UrlOf(package, u"/index.htm").c_str());
  ASSERT_TRUE(request.has_value());
  // Opened by the caller under the path the request hands the file system.
  request->openedPackage = ReadSettingsOfPackageFile(RequestPathOf(package).c_str());
  const Answer served = AnswerRequest(std::move(*request), noOpening, NewBodyStream(noOpening));
  EXPECT_EQ(served.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(served), page);
  EXPECT_EQ(noOpening.opened, 1);
}

}  // namespace
