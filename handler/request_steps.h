// The steps of one request (request_dispatch.cpp, plain_file.cpp,
// package_stream.cpp, error_pages.cpp), for the dispatch that runs them.
// Each step raises an ErrorPageId, a MessageFailure or anything else to end
// the request; the dispatch catches it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "codec/memory_stream.h"
#include "codec/text_buffer.h"
#include "handler/request_errors.h"

class OpenedPackage;
class RequestPolicy;

// What the steps of one request share while it runs. The MIME type stays as
// a step set it when a later step fails: the error page goes out with it.
struct RequestRun {
  RequestPolicy& policy;
  MemoryStream& body;
  WideBuffer mimeType{256};
  WideBuffer innerPath{256};
};

// Appends bytes to a stream of the answer. Memory the stream cannot have ends
// the request as any allocation that fails does, never with a body cut short
// that would pass for the whole.
inline void AppendToAnswer(MemoryStream& stream, const void* bytes, std::size_t size) {
  if (FAILED(stream.Write(bytes, static_cast<ULONG>(size), nullptr))) throw std::bad_alloc();
}

// Sets the MIME type from the extension of `name`; a name without '.' leaves
// it as it was.
void SetMimeTypeFromName(RequestRun& run, const char16_t* name);

// Paths are in the request core's one form, RequestTarget::filePath: UTF-8,
// '/' between names.

// Copies the file at `filePath` into the body; false when it cannot be opened
// or read.
bool ServePlainFile(RequestRun& run, const char* filePath);

// Serves the stream that the run's inner path names in the package at
// `packagePath`, once the package's access sequence lets it through.
// `opened` is the package its caller opened already, or null.
void ServePackageStream(RequestRun& run, const char* packagePath, const char* queryPassword,
                        std::unique_ptr<OpenedPackage> opened);

// Replace whatever the body held with an error page or a message text.
void ServeErrorPage(MemoryStream& body, ErrorPageId page);
void ServeMessage(MemoryStream& body, const char* text);
