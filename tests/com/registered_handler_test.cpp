// As a browser finds the handler: through the registry that the DLL's own
// registration writes, with no namespace registered by the test. A test of its
// own, since the moniker layer keeps the DLL's class object once it has it.
#include <gtest/gtest.h>

#include "tests/com/urlmon_client.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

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
    const Download download = FetchThroughUrlmon(WriteOnePagePackage(dir / "registered.amb", page));
    EXPECT_TRUE(download.stopped);
    EXPECT_EQ(download.body, page);
    EXPECT_EQ(download.mimeType, L"text/html");
  }
  EXPECT_EQ(unregisterServer(), S_OK);
  FreeLibrary(dll);
  CoUninitialize();
}

}  // namespace
