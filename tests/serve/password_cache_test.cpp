// The process's password cache in a request policy: with it (the browser's
// handler), a password given once admits the package for the rest of the
// process; without it (the server's sessions), every request goes to the
// prompt and nothing is cached.
#include <gtest/gtest.h>

#include <string>

#include "package/package_access.h"
#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

class PasswordCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    PackageWriterSettings settings;
    settings.settings.versionText = u"1.9";
    settings.settings.startFile = u"index.htm";
    settings.settings.passwordRequired = true;
    settings.settings.password = u"pw";
    PackageWriter writer(package_.u16string().c_str(), settings);
    ASSERT_EQ(writer.AddStream(u"index.htm", Bytes("inside"), StreamEncoding::Both), S_OK);
    ASSERT_EQ(writer.Commit(), S_OK);
  }

  std::string Body(RequestPolicy& policy, const std::u16string& rest = u"/index.htm") {
    const Fetched fetched = Fetch(UrlOf(package_, rest), policy);
    return std::string(fetched.body.begin(), fetched.body.end());
  }

  int AcceptOnce(const char*) { return ++promptCalls_ == 1 ? kPromptAccepted : kPromptCancelled; }

  TempDir dir_;
  // A fresh folder per test, so a fresh path: the cache keeps every path it
  // admitted.
  std::filesystem::path package_ = dir_ / "locked.amb";
  int promptCalls_ = 0;
  PasswordPromptHandler acceptOnce_ = [this](const char* expected) { return AcceptOnce(expected); };
};

TEST_F(PasswordCacheTest, WithTheCacheAPasswordGivenOnceAdmitsEveryLaterRequest) {
  FileRequestPolicy policy(acceptOnce_);
  EXPECT_EQ(Body(policy), "inside");
  EXPECT_EQ(Body(policy), "inside");
  EXPECT_EQ(promptCalls_, 1);
  // Another policy over the same cache finds the path admitted.
  FileRequestPolicy other(&NobodyToAsk);
  EXPECT_EQ(Body(other), "inside");
}

TEST_F(PasswordCacheTest, WithoutTheCacheEveryRequestAsksAndNothingIsKept) {
  FileRequestPolicy uncached(acceptOnce_, nullptr);
  EXPECT_EQ(Body(uncached), "inside");
  EXPECT_NE(Body(uncached), "inside");  // the prompt refuses the second time
  EXPECT_EQ(promptCalls_, 2);
  // A query password still admits its own request without asking.
  EXPECT_EQ(Body(uncached, u"/index.htm?ambpswd=pw"), "inside");
  EXPECT_EQ(promptCalls_, 2);
  // The process's cache holds nothing from those requests.
  FileRequestPolicy cached(&NobodyToAsk);
  EXPECT_NE(Body(cached), "inside");
  EXPECT_FALSE(
      passwordCache.Contains(std::filesystem::path(RequestPathOf(package_)).string().c_str()));
}

}  // namespace
