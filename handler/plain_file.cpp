#include <algorithm>
#include <array>

#include "codec/mime_types.h"
#include "handler/protocol_handler.h"
#include "platform/file.h"

void ProtocolHandler::SetMimeTypeFromName(const char16_t* name) {
  const std::u16string_view text(name == nullptr ? u"" : name);
  const std::size_t dot = text.rfind(u'.');
  if (dot == std::u16string_view::npos) return;
  mimeType.Assign(MimeTypeForExtension(name + dot + 1));
}

bool ProtocolHandler::ServePlainFile(const char16_t* filePath) {
  constexpr DWORD kChunkSize = 2000;
  NarrowBuffer path;
  path.AssignWide(filePath);
  platform::FileHandle file;
  if (!file.OpenForSharedRead(path.Text())) return false;
  std::uint32_t left = file.SizeLow();
  std::array<std::uint8_t, kChunkSize> chunk;
  while (left != 0) {
    DWORD delivered = 0;
    if (!file.Read(chunk.data(), std::min<std::uint32_t>(kChunkSize, left), &delivered)) {
      return false;
    }
    // A file that shrank while it was read ends the body where it ends.
    if (delivered == 0) break;
    response->Write(chunk.data(), delivered, nullptr);
    left -= delivered;
  }
  response->Rewind();
  return true;
}
