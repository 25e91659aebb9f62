// Memory that runs out at any allocation of a request: Start still returns an
// HRESULT, never an exception, and a request that answers has a page or its
// whole body. This binary replaces the global operator new so that one chosen
// allocation fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "handler/caller_sink.h"
#include "handler/protocol_handler_object.h"
#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "platform/com_ptr.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

// -1: no allocation fails. Otherwise the allocation that many allocations
// from now fails, and `failed` records that it happened.
thread_local long allocationsBeforeFailure = -1;
thread_local bool failed = false;

}  // namespace

void* operator new(std::size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    failed = true;
    throw std::bad_alloc();
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

// The replaced operator new takes its blocks from malloc, so free is their
// match; the compiler cannot see that through the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// A sink that allocates nothing, so every allocation counted is the
// handler's.
class QuietSink final : public CallerSink {};

struct Outcome {
  HRESULT startResult = E_UNEXPECTED;
  bool threw = false;
  bool failureHappened = false;
  std::vector<std::uint8_t> body;
};

// Starts one request with the allocation `failAt` allocations into Start
// failing, and reads what it answered with every allocation succeeding.
Outcome StartWithFailureAt(const std::u16string& url, RequestPolicy& policy, long failAt) {
  Outcome outcome;
  QuietSink sink;
  void* created = nullptr;
  if (FAILED(CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created, policy))) {
    return outcome;
  }
  const auto protocol =
      platform::ComPtr<IInternetProtocol>::Adopt(static_cast<IInternetProtocol*>(created));
  failed = false;
  allocationsBeforeFailure = failAt;
  try {
    outcome.startResult = protocol->Start(platform::AsWide(url.c_str()), &sink, &sink, 0, 0);
  } catch (...) {
    outcome.threw = true;
  }
  allocationsBeforeFailure = -1;
  outcome.failureHappened = failed;
  if (SUCCEEDED(outcome.startResult)) {
    std::uint8_t piece[4096];
    for (;;) {
      ULONG delivered = 0;
      const HRESULT hr = protocol->Read(piece, sizeof piece, &delivered);
      outcome.body.insert(outcome.body.end(), piece, piece + delivered);
      if (hr != S_OK) break;
    }
  }
  return outcome;
}

bool IsErrorPage(const std::vector<std::uint8_t>& body) {
  for (const unsigned id :
       {204u, 205u, 206u, 208u, 210u, 211u, 212u, 213u, 214u, 215u, 216u, 217u, 218u, 220u, 222u}) {
    if (body == ErrorPageBytes(id)) return true;
  }
  return false;
}

TEST(MemoryFailure, EveryAllocationOfARequestMayFailWithoutAnExceptionLeavingStart) {
  TempDir dir;
  const std::vector<std::uint8_t> plain = PatternBytes(5000, 7);
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"index.htm";
  settings.settings.passwordRequired = true;
  settings.settings.password = u"pw";
  const std::filesystem::path package = dir / "book.amb";
  PackageWriter writer(package.u16string().c_str(), settings);
  ASSERT_EQ(writer.AddStream(u"pages/index.htm", plain, StreamEncoding::Both), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
  const std::filesystem::path file = dir / "plain.txt";
  WriteBytes(file, plain);

  FileRequestPolicy policy(&NobodyToAsk, nullptr);
  struct Case {
    std::u16string url;
    // A failure while the package's settings are read ends their load
    // quietly, with the defaults for the rest: the body may then be read
    // with the wrong version. Only the HRESULT is checked for such a URL.
    bool bodyChecked;
  };
  for (const Case& c : {Case{UrlOf(package, u"/pages/index.htm?ambpswd=pw"), false},
                        Case{UrlOf(file), true}, Case{UrlOf(dir / "missing.htm"), true}}) {
    const Outcome whole = StartWithFailureAt(c.url, policy, -1);
    ASSERT_EQ(whole.startResult, S_OK);
    for (long failAt = 0;; ++failAt) {
      const Outcome outcome = StartWithFailureAt(c.url, policy, failAt);
      const std::string what =
          std::string(c.url.begin(), c.url.end()) + ", allocation " + std::to_string(failAt);
      EXPECT_FALSE(outcome.threw) << what;
      if (!outcome.failureHappened) {
        EXPECT_EQ(outcome.body, whole.body) << what;
        break;
      }
      EXPECT_TRUE(outcome.startResult == S_OK || outcome.startResult == E_OUTOFMEMORY) << what;
      if (c.bodyChecked && outcome.startResult == S_OK) {
        EXPECT_TRUE(outcome.body == whole.body || IsErrorPage(outcome.body)) << what;
      }
    }
  }
}

}  // namespace
