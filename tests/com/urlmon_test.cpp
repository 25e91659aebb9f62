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
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::steady_clock;

constexpr CLSID kHandlerClassId = {
    0x6344A3A0, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// The build gives the DLL's path as the build host sees it; under Wine the
// host's root is drive Z:.
std::string WindowsPathOf(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Runs the thread's messages, through which the moniker layer delivers an
// asynchronous bind, until `done` holds or the time is up.
bool PumpMessagesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// What a fetch through the moniker layer gave the client.
struct Download {
  HRESULT bindResult = E_UNEXPECTED;
  HRESULT stopResult = E_UNEXPECTED;
  bool stopped = false;
  std::wstring mimeType;
  std::vector<std::uint8_t> body;
};

// The client's side of a bind: asks for an asynchronous, pulled stream and
// reads whatever each notification makes available.
class DownloadCallback final : public IBindStatusCallback {
 public:
  explicit DownloadCallback(Download& download) : download(download) {}

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
      *ppv = static_cast<IBindStatusCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
  bool OnlyOwnerLeft() const { return refs == 1; }

  STDMETHOD(OnStartBinding)(DWORD, IBinding*) override { return S_OK; }
  STDMETHOD(GetPriority)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(OnLowResource)(DWORD) override { return S_OK; }
  STDMETHOD(OnProgress)(ULONG, ULONG, ULONG status, LPCWSTR text) override {
    if (status == BINDSTATUS_MIMETYPEAVAILABLE && text != nullptr) download.mimeType = text;
    return S_OK;
  }
  STDMETHOD(OnStopBinding)(HRESULT result, LPCWSTR) override {
    download.stopResult = result;
    download.stopped = true;
    return S_OK;
  }
  STDMETHOD(GetBindInfo)(DWORD* flags, BINDINFO* info) override {
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA;
    const ULONG size = info->cbSize;
    std::memset(info, 0, size);
    info->cbSize = size;
    return S_OK;
  }
  STDMETHOD(OnDataAvailable)(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override {
    if (medium == nullptr || medium->tymed != TYMED_ISTREAM || medium->pstm == nullptr) {
      return S_OK;
    }
    // A pulled stream is read until it has nothing more for now (E_PENDING)
    // or at all (S_FALSE).
    std::uint8_t piece[4096];
    for (;;) {
      ULONG delivered = 0;
      const HRESULT hr = medium->pstm->Read(piece, sizeof piece, &delivered);
      download.body.insert(download.body.end(), piece, piece + delivered);
      if (hr != S_OK || delivered == 0) break;
    }
    return S_OK;
  }
  STDMETHOD(OnObjectAvailable)(REFIID, IUnknown*) override { return S_OK; }

 private:
  Download& download;
  LONG volatile refs = 1;
};

constexpr auto kBindLimit = std::chrono::seconds(5);

Download FetchThroughUrlmon(const std::wstring& url) {
  Download download;
  DownloadCallback callback(download);
  {
    platform::ComPtr<IMoniker> moniker;
    download.bindResult = CreateURLMonikerEx(nullptr, url.c_str(), moniker.Put(), URL_MK_UNIFORM);
    if (FAILED(download.bindResult)) return download;
    platform::ComPtr<IBindCtx> context;
    download.bindResult = CreateBindCtx(0, context.Put());
    if (FAILED(download.bindResult)) return download;
    download.bindResult = RegisterBindStatusCallback(context.Get(), &callback, nullptr, 0);
    if (FAILED(download.bindResult)) return download;
    platform::ComPtr<IStream> stream;
    download.bindResult = moniker->BindToStorage(context.Get(), nullptr, IID_IStream,
                                                 reinterpret_cast<void**>(stream.Put()));
    if (SUCCEEDED(download.bindResult)) {
      PumpMessagesUntil([&] { return download.stopped; }, kBindLimit);
    }
    RevokeBindStatusCallback(context.Get(), &callback);
  }
  // The moniker layer lets go of the callback on its own time; it lives on
  // this stack, so it must not be left referenced.
  EXPECT_TRUE(PumpMessagesUntil([&] { return callback.OnlyOwnerLeft(); }, kBindLimit));
  return download;
}

// The scheme's URL of `file`: its path with forward slashes and the drive's
// colon escaped, since the moniker layer would read "C:" as a host and port.
std::wstring UrlOf(const std::filesystem::path& file, const std::wstring& rest = L"") {
  std::wstring path = file.generic_wstring();
  if (path.size() >= 2 && path[1] == L':') path = path.substr(0, 1) + L"%3A" + path.substr(2);
  return L"ambrel://" + path + rest;
}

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
    const Download download = FetchThroughUrlmon(UrlOf(book, c.innerPath));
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
  const Download download = FetchThroughUrlmon(UrlOf(book));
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
  const Download download = FetchThroughUrlmon(UrlOf(book, L"/index.htm?ambpswd=sesame"));
  ASSERT_TRUE(download.stopped);
  EXPECT_EQ(download.body, secret);
}

TEST_F(UrlmonTest, PlainFileIsServedAsItIs) {
  const auto text = PatternBytes(5000, 2);
  const auto file = dir.WriteFile("notes/readme.txt", text);
  const Download download = FetchThroughUrlmon(UrlOf(file));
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
  for (const Case& c : {Case{UrlOf(book, L"/missing.htm"), 210},
                        Case{UrlOf(dir / "nowhere.htm"), 216}, Case{L"ambrel://blank", 218}}) {
    const Download download = FetchThroughUrlmon(c.url);
    ASSERT_TRUE(download.stopped) << c.page;
    EXPECT_EQ(download.stopResult, S_OK) << c.page;
    EXPECT_EQ(download.body, ErrorPageBytes(c.page)) << c.page;
    // The blank page comes with no type; the moniker layer finds it in the bytes.
    EXPECT_EQ(download.mimeType, L"text/html") << c.page;
  }
}

// As a browser finds the handler: through the registry that the DLL's own
// registration writes, with no namespace registered by the test.
TEST(RegisteredHandler, UrlmonFindsTheRegisteredDllForTheScheme) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ASSERT_TRUE(SUCCEEDED(com));
  HMODULE dll = LoadLibraryA(WindowsPathOf(AMBPP_DLL_PATH).c_str());
  ASSERT_NE(dll, nullptr);
  using EntryPoint = HRESULT(STDAPICALLTYPE*)();
  const auto registerServer = reinterpret_cast<EntryPoint>(
      reinterpret_cast<void (*)()>(GetProcAddress(dll, "DllRegisterServer")));
  const auto unregisterServer = reinterpret_cast<EntryPoint>(
      reinterpret_cast<void (*)()>(GetProcAddress(dll, "DllUnregisterServer")));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  {
    TempDir dir;
    const auto page = Bytes("<html><body>registered</body></html>");
    const std::filesystem::path book = dir / "registered.amb";
    SettingsValues settings;
    settings.versionText = u"1.9";
    PackageWriterSettings writerSettings;
    writerSettings.settings = settings;
    PackageWriter writer(book.u16string().c_str(), writerSettings);
    ASSERT_EQ(writer.AddStream(u"pages/a.htm", page, StreamEncoding::Both), S_OK);
    ASSERT_EQ(writer.Commit(), S_OK);
    const Download download = FetchThroughUrlmon(UrlOf(book, L"/pages/a.htm"));
    EXPECT_TRUE(download.stopped);
    EXPECT_EQ(download.body, page);
    EXPECT_EQ(download.mimeType, L"text/html");
  }
  EXPECT_EQ(unregisterServer(), S_OK);
  FreeLibrary(dll);
  CoUninitialize();
}

}  // namespace
