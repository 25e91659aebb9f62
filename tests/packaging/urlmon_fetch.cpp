// urlmon_fetch URL FILE: fetches URL through the URL moniker layer as a
// browser does, with nothing but the registry to find the handler, and writes
// the body to FILE. Prints the MIME type; the exit status is 0 only when the
// bind ended well with a body.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/com/urlmon_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: urlmon_fetch URL FILE\n", stderr);
    return 2;
  }
  const std::string url = argv[1];
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  const Download download = FetchThroughUrlmon(std::wstring(url.begin(), url.end()));
  CoUninitialize();

  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(download.body.data()),
             static_cast<std::streamsize>(download.body.size()));
  file.close();
  std::printf("%ls\n", download.mimeType.c_str());
  std::fprintf(stderr, "bind 0x%08lX, stop 0x%08lX, %zu bytes\n",
               static_cast<unsigned long>(download.bindResult),
               static_cast<unsigned long>(download.stopResult), download.body.size());
  const bool fetched = download.stopped && SUCCEEDED(download.stopResult) && !download.body.empty();
  return fetched && file ? 0 : 1;
}
