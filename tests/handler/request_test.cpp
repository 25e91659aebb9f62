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

TEST_F(RequestCoreTest, APackageItsCallerOpenedIsServedWithoutOpeningItAgain) {
  NoOpeningPolicy noOpening;
  const Answer refused = AnswerUrl(UrlOf(package, u"/index.htm"), noOpening);
  EXPECT_EQ(refused.errorPage, 206u);
  EXPECT_EQ(noOpening.opened, 1);

  std::optional<Request> request = RequestOfUrl(UrlOf(package, u"/index.htm").c_str());
  ASSERT_TRUE(request.has_value());
  // Opened by the caller under the path the request hands the file system.
  const std::u16string path = RequestPathOf(package);
  request->openedPackage = ReadSettingsOfPackageFile(std::string(path.begin(), path.end()).c_str());
  const Answer served = AnswerRequest(std::move(*request), noOpening, NewBodyStream(noOpening));
  EXPECT_EQ(served.kind, AnswerKind::kServed);
  EXPECT_EQ(BodyOf(served), page);
  EXPECT_EQ(noOpening.opened, 1);
}

}  // namespace
