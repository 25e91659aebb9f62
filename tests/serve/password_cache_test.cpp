// The process-wide password cache and its switch: on (the browser's handler),
// a password given once admits the package for the rest of the process; off
// (the server), every request goes to the prompt and nothing is cached.
#include <gtest/gtest.h>

#include <string>

#include "package/package_access.h"
#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

int promptCalls = 0;
int AcceptOnce(const char*) { return ++promptCalls == 1 ? kPromptAccepted : kPromptCancelled; }

class PasswordCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    promptCalls = 0;
    previous_ = SetPasswordPromptHandler(&AcceptOnce);
    PackageWriterSettings settings;
    settings.settings.versionText = u"1.9";
    settings.settings.startFile = u"index.htm";
    settings.settings.passwordRequired = true;
    settings.settings.password = u"pw";
    PackageWriter writer(package_.u16string().c_str(), settings);
    ASSERT_EQ(writer.AddStream(u"index.htm", Bytes("inside"), StreamEncoding::Both), S_OK);
    ASSERT_EQ(writer.Commit(), S_OK);
  }
  void TearDown() override {
    SetPasswordPromptHandler(previous_);
    SetPasswordCacheEnabled(true);
  }

  std::string Body(const std::u16string& rest = u"/index.htm") {
    const Fetched fetched = Fetch(UrlOf(package_, rest));
    return std::string(fetched.body.begin(), fetched.body.end());
  }

  TempDir dir_;
  // A fresh folder per test, so a fresh path: the cache keeps every path it
  // admitted.
  std::filesystem::path package_ = dir_ / "locked.amb";
  PasswordPromptHandler previous_ = nullptr;
};

TEST_F(PasswordCacheTest, OnByDefaultAPasswordGivenOnceAdmitsEveryLaterRequest) {
  EXPECT_TRUE(PasswordCacheEnabled());
  EXPECT_EQ(Body(), "inside");
  EXPECT_EQ(Body(), "inside");
  EXPECT_EQ(promptCalls, 1);
}

TEST_F(PasswordCacheTest, OffEveryRequestAsksAndNothingIsKept) {
  SetPasswordCacheEnabled(false);
  EXPECT_EQ(Body(), "inside");
  EXPECT_NE(Body(), "inside");  // the prompt refuses the second time
  EXPECT_EQ(promptCalls, 2);
  // A query password still admits its own request without asking.
  EXPECT_EQ(Body(u"/index.htm?ambpswd=pw"), "inside");
  EXPECT_EQ(promptCalls, 2);
  // Turned on again, the cache holds nothing from the time it was off.
  SetPasswordCacheEnabled(true);
  EXPECT_NE(Body(), "inside");
  EXPECT_FALSE(
      passwordCache.Contains(std::filesystem::path(RequestPathOf(package_)).string().c_str()));
}

}  // namespace
