/*
 * Replaces a request's body with a fixed answer, either an HTML resource of the module or a
 * message text, and leaves it rewound for reading from the start.
 */
#include <cstring>

#include "handler/request_steps.h"
#include "platform/resources.h"

namespace {

// The answer replaces whatever part of a body the request had written.
void ServeBody(MemoryStream& body, const std::uint8_t* bytes, std::size_t size) {
  body.Reset();
  if (size != 0) body.Write(bytes, static_cast<ULONG>(size), nullptr);
  body.Rewind();
}

}  // namespace

void ServeErrorPage(MemoryStream& body, ErrorPageId page) {
  const auto bytes = platform::FindModuleResource(platform::kHtmlResourceType, page.id & 0xFFFFu);
  ServeBody(body, bytes.data(), bytes.size());
}

// A null text counts as empty, so strlen is not called on it.
void ServeMessage(MemoryStream& body, const char* text) {
  ServeBody(body, reinterpret_cast<const std::uint8_t*>(text),
            text == nullptr ? 0 : std::strlen(text));
}
