// Running one URL through a new protocol object as the browser does: Start,
// then Read in 2048-byte pieces until the read that comes up short.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"

class RequestPolicy;

struct FetchResult {
  HRESULT startResult = S_OK;
  std::string mimeType;  // UTF-8
  std::vector<std::uint8_t> body;
  // How the request failed, when it did: the error page served (0 for none)
  // and whether the body is a message text instead of a page.
  std::uint32_t errorPage = 0;
  bool message = false;
};

// `url` is UTF-8. With `report`, every report the object makes goes to
// standard error, one line each ("progress STATUS TEXT", "data FLAGS N MAX",
// "result HRESULT ERROR"), in the order it makes them. The request follows
// `policy`.
FetchResult FetchUrl(const std::string& url, bool report, RequestPolicy& policy);
