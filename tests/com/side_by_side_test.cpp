// The 64-bit and the 32-bit ambpp.dll registered side by side in one 64-bit
// prefix, each by the regsvr32 of its word size: each lands in its own
// registry view, a client of each word size fetches through its own DLL, and
// taking one away leaves the other working. The clients are registered_fetch
// of both builds, each started afresh, since a process keeps the class object
// it once found. 64-bit build only; the 32-bit build's folder comes from the
// build (AMBREL_WINDOWS32_BUILD).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/com/urlmon_client.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kClassServerKey[] = "CLSID\\{6344A3A0-96A7-11D4-88CC-000000000000}\\InprocServer32";
// Tells ctest that the test could not run.
constexpr int kSkippedExitCode = 77;

// One build's DLL, its client and the regsvr32 of its word size.
struct WordSize {
  const char* name;
  std::string dll;
  std::string client;
  const char* regsvr32;
  // The registry view that the word size's processes see.
  REGSAM view;
};

const WordSize kNative{"64-bit", WindowsPathOf(AMBPP_DLL_PATH),
                       WindowsPathOf(AMBREL_REGISTERED_FETCH_PATH),
                       "C:\\windows\\system32\\regsvr32.exe", KEY_WOW64_64KEY};
const WordSize kWow64{"32-bit", WindowsPathOf(AMBREL_WINDOWS32_BUILD "/com/ambpp.dll"),
                      WindowsPathOf(AMBREL_WINDOWS32_BUILD "/tests/registered_fetch.exe"),
                      "C:\\windows\\syswow64\\regsvr32.exe", KEY_WOW64_32KEY};

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Runs a command line to its end; its exit code, or -1 when it did not start
// or did not end in time.
int Run(std::string commandLine) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    TerminateProcess(process.hProcess, 1);
    code = static_cast<DWORD>(-1);
  }
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

int Regsvr32(const WordSize& size, bool unregister) {
  return Run(std::string("\"") + size.regsvr32 + "\" /s " + (unregister ? "/u " : "") + "\"" +
             size.dll + "\"");
}

// The server path that the word size's view holds for the class, empty when
// it holds none.
std::string RegisteredServer(const WordSize& size) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kClassServerKey, 0, KEY_READ | size.view, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  char path[MAX_PATH] = {};
  DWORD bytes = sizeof path - 1;
  DWORD type = REG_NONE;
  const LSTATUS status =
      RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? std::string(path) : std::string();
}

// What a client wrote: the DLL that served, the bind's results with the MIME
// type, and the body.
struct Report {
  int exitCode = -1;
  std::string servedBy;
  std::string results;
  std::vector<std::uint8_t> body;
};

Report Fetch(const WordSize& size, const std::wstring& url, const std::filesystem::path& file) {
  Report report;
  report.exitCode = Run("\"" + size.client + "\" \"" + std::string(url.begin(), url.end()) +
                        "\" \"" + file.string() + "\"");
  std::ifstream in(file, std::ios::binary);
  std::getline(in, report.servedBy);
  std::getline(in, report.results);
  report.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return report;
}

class SideBySideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url = WriteOnePagePackage(dir / "side.amb", page);
    ASSERT_EQ(0, Regsvr32(kNative, false));
    ASSERT_EQ(0, Regsvr32(kWow64, false));
  }
  void TearDown() override {
    Regsvr32(kWow64, true);
    Regsvr32(kNative, true);
  }

  // A fresh client of the word size fetches the page through its own DLL.
  void ExpectFetchThroughOwnDll(const WordSize& size) {
    SCOPED_TRACE(size.name);
    const Report report = Fetch(size, url, dir / (std::string(size.name) + "-report"));
    ASSERT_EQ(0, report.exitCode);
    EXPECT_EQ(Lowered(size.dll), Lowered(report.servedBy));
    EXPECT_EQ("00000000 00000000 text/html", report.results);
    EXPECT_EQ(page, report.body);
  }

  TempDir dir;
  const std::vector<std::uint8_t> page = Bytes("<html><body>side by side</body></html>");
  std::wstring url;
};

TEST_F(SideBySideTest, EachDllLandsInTheViewOfItsWordSize) {
  EXPECT_EQ(Lowered(kNative.dll), Lowered(RegisteredServer(kNative)));
  EXPECT_EQ(Lowered(kWow64.dll), Lowered(RegisteredServer(kWow64)));
}

TEST_F(SideBySideTest, EachClientFetchesThroughTheDllOfItsWordSize) {
  ExpectFetchThroughOwnDll(kNative);
  ExpectFetchThroughOwnDll(kWow64);
}

TEST_F(SideBySideTest, UnregisteringOneLeavesTheOther) {
  for (const auto& [gone, kept] : {std::pair{&kWow64, &kNative}, std::pair{&kNative, &kWow64}}) {
    SCOPED_TRACE(std::string("unregistered the ") + gone->name + " DLL");
    ASSERT_EQ(0, Regsvr32(*gone, true));
    EXPECT_EQ("", RegisteredServer(*gone));
    EXPECT_EQ(Lowered(kept->dll), Lowered(RegisteredServer(*kept)));
    ExpectFetchThroughOwnDll(*kept);
    ASSERT_EQ(0, Regsvr32(*gone, false));
  }
}

}  // namespace

// Without the 32-bit build there is nothing to put side by side: the test
// reports itself skipped instead of failing.
int main(int argc, char** argv) {
  for (const std::string& file : {kWow64.dll, kWow64.client}) {
    if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::printf("skipped: %s is missing; build the windows preset first\n", file.c_str());
      return kSkippedExitCode;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
