// A client of the URL moniker layer for the tests: fetches a URL as a browser
// does (asynchronous BindToStorage into a stream, messages pumped until the
// bind stops) and keeps what arrived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/urlmon.h"

inline constexpr CLSID kHandlerClassId = {
    0x6344A3A0, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// The build gives the DLL's path as the build host sees it; under Wine the
// host's root is drive Z:.
std::string WindowsPathOf(std::string path);

// What a fetch through the moniker layer gave the client.
struct Download {
  HRESULT bindResult = E_UNEXPECTED;
  HRESULT stopResult = E_UNEXPECTED;
  bool stopped = false;
  std::wstring mimeType;
  std::vector<std::uint8_t> body;
};

Download FetchThroughUrlmon(const std::wstring& url);

// Writes a package to `file` whose one stream, "pages/a.htm", holds `page`,
// and returns the page's URL.
std::wstring WriteOnePagePackage(const std::filesystem::path& file,
                                 const std::vector<std::uint8_t>& page);

// The scheme's URL of `file`: its path with forward slashes and the drive's
// colon escaped, since the moniker layer would read "C:" as a host and port.
std::wstring WideUrlOf(const std::filesystem::path& file, const std::wstring& rest = L"");
