// One request of the scheme, from its parsed URL to its answer: the bytes of
// a package's stream or of a plain file, or an error page, with the MIME type
// they go out with. It needs no protocol object: the protocol object runs it
// between its reports to the browser, and the tool and its server run it for
// their own callers. Every failure of a request becomes part of the answer;
// only memory that runs out before an answer is written is raised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/memory_stream.h"
#include "handler/request_url.h"
#include "package/package_access.h"
#include "platform/com_ptr.h"

class RequestPolicy;

// A URL's parts as the request core carries them: the grammar's parts as the
// URL spelt them, and the file they name in the core's one path form, made
// once from them when the request is made.
struct RequestTarget : RequestUrl {
  // Implicit: every parsed URL is a target.
  RequestTarget(RequestUrl parts)
      : RequestUrl(std::move(parts)), filePath(CorePathOfUrlFile(file)) {}

  // `file` in UTF-8 with '/' between names (CorePathOfUrlFile): the path that
  // every step of the request, the policy, the package's lock and the
  // platform's calls are given, whatever the build.
  std::string filePath;
};

// What is asked.
struct Request {
  // The canonical URL's parts, or nothing when the URL is outside the grammar
  // (no scheme, no "//"): that request is answered with its error page.
  std::optional<RequestTarget> url;
  // A package that the caller has opened already, its settings read: when
  // given and the URL names a package, the request goes on with it, under
  // the policy's lock and password rule, instead of having the policy open
  // the file by its path.
  std::unique_ptr<OpenedPackage> openedPackage;
};

enum class AnswerKind {
  kServed,     // the body is the stream or the file
  kErrorPage,  // the body is the error page `errorPage`
  kMessage,    // the body is a message text
};

struct Answer {
  // The body, rewound; the stream the request was given.
  platform::ComPtr<MemoryStream> body;
  // Empty when the request found none (a plain file named with an inner path,
  // a name without extension).
  std::u16string mimeType;
  // The inner path as served, with a package's start file filled in: what the
  // browser's progress reports name.
  std::u16string innerPath;
  AnswerKind kind = AnswerKind::kServed;
  // The page's id (low 16 bits) when `kind` is kErrorPage, else 0.
  std::uint32_t errorPage = 0;

  // The body's size as the browser is told it: its low 32 bits.
  std::uint32_t ByteCount() const { return static_cast<std::uint32_t>(body->Size()); }
};

// Answers `request` under `policy`, writing the body into `body` (whatever it
// held is replaced). Raises std::bad_alloc only, when memory runs out before
// any answer could be written.
Answer AnswerRequest(Request request, RequestPolicy& policy, platform::ComPtr<MemoryStream> body);

// An empty body stream whose pages are charged to the policy's memory account.
platform::ComPtr<MemoryStream> NewBodyStream(RequestPolicy& policy);

// The request that `url`, as the browser hands it over, asks for: the URL
// canonicalised by the platform (through the ANSI code page and back) and
// parsed by the grammar; nothing when the platform cannot canonicalise it.
std::optional<Request> RequestOfUrl(const char16_t* url);
