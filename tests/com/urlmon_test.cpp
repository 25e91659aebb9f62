// ambrel:// URLs fetched through the URL moniker layer, as a browser fetches
// them: the DLL's class object is registered for the scheme in this process
// only, so the registry is never touched.
#include "platform/urlmon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "platform/com_ptr.h"
#include "tests/com/urlmon_client.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::steady_clock;

class UrlmonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    comResult = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    module = LoadLibraryA(WindowsPathOf(AMBPP_DLL_PATH).c_str());
    if (module == nullptr) return;
    const auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
    if (getClassObject == nullptr) return;
    void* object = nullptr;
    if (FAILED(getClassObject(kHandlerClassId, IID_IClassFactory, &object))) return;
    factory = platform::ComPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(object));
  }
  static void TearDownTestSuite() {
    factory.reset();
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
    if (SUCCEEDED(comResult)) CoUninitialize();
  }

  // The scheme is ours only for the length of one test.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(comResult));
    ASSERT_NE(module, nullptr) << "LoadLibrary failed";
    ASSERT_TRUE(factory.has_value()) << "no class object";
    ASSERT_EQ(CoInternetGetSession(0, session.Put(), 0), S_OK);
    ASSERT_EQ(session->RegisterNameSpace(factory->Get(), kHandlerClassId, L"ambrel", 0, nullptr, 0),
              S_OK);
  }
  void TearDown() override {
    if (session) {
      EXPECT_EQ(session->UnregisterNameSpace(factory->Get(), L"ambrel"), S_OK);
    }
  }

  std::filesystem::path WriteBook(
      const std::string& name, const SettingsValues& settings,
      const std::vector<std::pair<std::u16string, std::vector<std::uint8_t>>>& streams) {
    const std::filesystem::path path = dir / name;
    PackageWriterSettings writerSettings;
    writerSettings.settings = settings;
    PackageWriter writer(path.u16string().c_str(), writerSettings);
    for (const auto& [innerPath, plain] : streams) {
      EXPECT_EQ(writer.AddStream(innerPath, plain, StreamEncoding::Both), S_OK);
    }
    EXPECT_EQ(writer.Commit(), S_OK);
    return path;
  }

  static SettingsValues Settings(std::u16string startFile) {
    SettingsValues values;
    values.versionText = u"1.9";
    values.startFile = std::move(startFile);
    return values;
  }

  static inline HRESULT comResult = E_UNEXPECTED;
  static inline HMODULE module = nullptr;
  // Made once per suite, and given back before the DLL goes.
  static inline std::optional<platform::ComPtr<IClassFactory>> factory;

  platform::ComPtr<IInternetSession> session;
  TempDir dir;
};

TEST_F(UrlmonTest, DocumentsInsideAPackageArriveWithTheirType) {
  const auto page = Bytes("<html><body>nested page</body></html>");
  const auto picture = PatternBytes(7000, 5);
  const auto book = WriteBook("book.amb", Settings(u"index.htm"),
                              {{u"pages/deeper/a.htm", page}, {u"pages/b.gif", picture}});
  struct Case {
    std::wstring innerPath;
    const std::vector<std::uint8_t>& body;
    std::wstring mimeType;
  };
  for (const Case& c : {Case{L"/pages/deeper/a.htm", page, L"text/html"},
                        Case{L"/pages/b.gif", picture, L"image/gif"}}) {
    const auto started = steady_clock::now();
    const Download download = FetchThroughUrlmon(WideUrlOf(book, c.innerPath));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - started);
    ASSERT_TRUE(download.stopped) << "no OnStopBinding within the limit";
    EXPECT_EQ(download.stopResult, S_OK);
    EXPECT_EQ(download.body, c.body);
    EXPECT_EQ(download.mimeType, c.mimeType);
    RecordProperty("fetch_us", std::to_string(elapsed.count()));
    std::printf("urlmon fetch of %zu bytes: %lld us\n", c.body.size(),
                static_cast<long long>(elapsed.count()));
  }
}

TEST_F(UrlmonTest, PackageWithoutInnerPathServesItsStartFile) {
  const auto start = Bytes("<html><body>start</body></html>");
  const auto book =
      WriteBook("start.amb", Settings(u"intro/index.htm"), {{u"intro/index.htm", start}});
  const Download download = FetchThroughUrlmon(WideUrlOf(book));
  ASSERT_TRUE(download.stopped);
  EXPECT_EQ(download.body, start);
  EXPECT_EQ(download.mimeType, L"text/html");
}

TEST_F(UrlmonTest, PasswordInTheQueryOpensTheBook) {
  SettingsValues settings = Settings(u"index.htm");
  settings.passwordRequired = true;
  settings.password = u"sesame";
  const auto secret = Bytes("<html><body>secret</body></html>");
  const auto book = WriteBook("locked.amb", settings, {{u"index.htm", secret}});
  const Download download = FetchThroughUrlmon(WideUrlOf(book, L"/index.htm?ambpswd=sesame"));
  ASSERT_TRUE(download.stopped);
  EXPECT_EQ(download.body, secret);
}

TEST_F(UrlmonTest, PlainFileIsServedAsItIs) {
  const auto text = PatternBytes(5000, 2);
  const auto file = dir.WriteFile("notes/readme.txt", text);
  const Download download = FetchThroughUrlmon(WideUrlOf(file));
  ASSERT_TRUE(download.stopped);
  EXPECT_EQ(download.stopResult, S_OK);
  EXPECT_EQ(download.body, text);
  EXPECT_EQ(download.mimeType, L"text/plain");
}

TEST_F(UrlmonTest, FailuresArriveAsErrorPages) {
  const auto book = WriteBook("pages.amb", Settings(u"index.htm"), {{u"index.htm", Bytes("x")}});
  struct Case {
    std::wstring url;
    unsigned page;
  };
  for (const Case& c : {Case{WideUrlOf(book, L"/missing.htm"), 210},
                        Case{WideUrlOf(dir / "nowhere.htm"), 216}, Case{L"ambrel://blank", 218}}) {
    const Download download = FetchThroughUrlmon(c.url);
    ASSERT_TRUE(download.stopped) << c.page;
    EXPECT_EQ(download.stopResult, S_OK) << c.page;
    EXPECT_EQ(download.body, ErrorPageBytes(c.page)) << c.page;
    // The blank page comes with no type; the moniker layer finds it in the bytes.
    EXPECT_EQ(download.mimeType, L"text/html") << c.page;
  }
}

}  // namespace
