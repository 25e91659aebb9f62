#include <cstring>

#include "handler/protocol_handler.h"
#include "platform/resources.h"

void ProtocolHandler::ServeErrorPage(ErrorPageId page) {
  servedErrorPage = page.id & 0xFFFFu;
  const auto bytes = platform::FindModuleResource(platform::kHtmlResourceType, servedErrorPage);
  ServeBody(bytes.data(), bytes.size());
}

void ProtocolHandler::ServeMessage(const char* text) {
  servedMessage = true;
  ServeBody(reinterpret_cast<const std::uint8_t*>(text), text == nullptr ? 0 : std::strlen(text));
}

// The answer replaces whatever part of a body the request had written.
void ProtocolHandler::ServeBody(const std::uint8_t* bytes, std::size_t size) {
  response->Reset();
  if (size != 0) response->Write(bytes, static_cast<ULONG>(size), nullptr);
  response->Rewind();
  byteCount = static_cast<std::uint32_t>(response->Size());
}
