// Running one URL through the request path as the browser's protocol object
// does: the URL canonicalised and parsed, the request answered; for the
// caller that wants to see the reports, through a new protocol object driven
// as the browser drives it (Start, then Read in 2048-byte pieces until the
// read that comes up short); or, for a server that shares bodies between its
// answers, the body taken where the request made it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/com.h"

class MemoryStream;
class RequestPolicy;
struct Request;

// How the request ended, whatever becomes of its body.
struct FetchOutcome {
  HRESULT startResult = S_OK;
  std::string mimeType;  // UTF-8
  // How the request failed, when it did: the error page served (0 for none)
  // and whether the body is a message text instead of a page.
  std::uint32_t errorPage = 0;
  bool message = false;
};

struct FetchResult : FetchOutcome {
  std::vector<std::uint8_t> body;
};

// Bytes shared read-only without a copy, alive as long as `owner` is.
struct SharedBody {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
  // The memory that keeping them costs: whole pages for a body left in the
  // stream it was decoded into.
  std::uint64_t heldBytes = 0;
};

struct FetchedInPlace : FetchOutcome {
  SharedBody body;
};

// `url` is UTF-8. With `report`, the request runs through a protocol object
// and every report it makes goes to standard error, one line each ("progress
// STATUS TEXT", "data FLAGS N MAX", "result HRESULT ERROR"), in the order it
// makes them. The request follows `policy`.
FetchResult FetchUrl(const std::string& url, bool report, RequestPolicy& policy);

// The same request with no reports, its body left in the memory stream it
// was decoded into: nothing is copied, and the stream's pages stay
// charged to the policy's memory account until the last holder of the body
// lets it go.
FetchedInPlace FetchInPlace(const std::string& url, RequestPolicy& policy);

// The same for a request its caller made itself, with no URL to parse (and,
// optionally, the package it opened already).
FetchedInPlace FetchRequestInPlace(Request request, RequestPolicy& policy);

// The stream's content, shared under a reference of its own to the stream:
// it may outlive whatever made it, and must not be written again.
SharedBody ShareStream(MemoryStream& stream);
