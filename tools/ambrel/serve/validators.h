// Validators of the server's answers: the strong ETag and Last-Modified made
// from a file's identity, and the reading of a request's conditional and
// Range headers against them (304, 206, 416).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_tree.h"
#include "tools/ambrel/serve/http.h"

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };

// A Range header against a body of `size` bytes. Only one range is answered
// with a part; a list of ranges, a unit other than bytes or a malformed range
// gets the whole body, so that no answer is ever larger than the body.
RangeAnswer ParseRange(std::string_view header, std::uint64_t size, ByteRange& range);

// True when a conditional header of `request` says its copy of `response`'s
// body is current. If-None-Match wins over If-Modified-Since.
bool ClientCopyIsCurrent(const HttpRequest& request, const HttpResponse& response);

// A Range header applies unless an If-Range names another version.
bool RangeApplies(const HttpRequest& request, const HttpResponse& response);

// The IMF-fixdate of `seconds` since 1970, as Date and Last-Modified give it
// ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(std::int64_t seconds);

// A strong validator of what `name` gives in the file of `identity`: it
// changes when the file does.
std::string EntityTag(const platform::FileIdentity& identity, std::string_view name);

// The ETag and Last-Modified of what `name` gives in the file of `identity`,
// kept by the browser alone.
void SetValidators(HttpResponse& response, const platform::FileIdentity& identity,
                   std::string_view name);
