// A browser stand-in of its build's word size for the side-by-side test: in
// a process of its own, it fetches one URL through the URL moniker layer,
// which finds the handler only through what regsvr32 wrote, and writes down
// what arrived and which ambpp.dll served it.
//
// Usage: registered_fetch URL REPORT_FILE
// The report: the served DLL's path, a line with the bind's result and the
// MIME type, then the body. Exit code 0 once the report is written.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/com/urlmon_client.h"

namespace {

// The path of the ambpp.dll this process loaded, empty when none is loaded.
std::string LoadedHandlerPath() {
  const HMODULE module = GetModuleHandleA("ambpp.dll");
  if (module == nullptr) return {};
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  return std::string(path, length < MAX_PATH ? length : 0);
}

std::string NarrowOf(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: registered_fetch URL REPORT_FILE\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  const std::string url = argv[1];
  const Download download = FetchThroughUrlmon(std::wstring(url.begin(), url.end()));
  const std::string servedBy = LoadedHandlerPath();
  CoUninitialize();

  std::ofstream report(argv[2], std::ios::binary);
  char results[64];
  std::snprintf(results, sizeof results, "%08lx %08lx",
                static_cast<unsigned long>(download.bindResult),
                static_cast<unsigned long>(download.stopResult));
  report << servedBy << '\n' << results << ' ' << NarrowOf(download.mimeType) << '\n';
  report.write(reinterpret_cast<const char*>(download.body.data()),
               static_cast<std::streamsize>(download.body.size()));
  return report ? 0 : 1;
}
