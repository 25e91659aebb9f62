#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "codec/mime_types.h"
#include "handler/request_steps.h"
#include "platform/file.h"

void SetMimeTypeFromName(RequestRun& run, const char16_t* name) {
  const char16_t* type = ReportedMimeTypeOfName(name == nullptr ? u"" : name);
  if (type != nullptr) run.mimeType.Assign(type);
}

// The body's size is counted in 32 bits (byteCount, the browser's progress),
// so a file of 4 GiB or more cannot be served whole; cutting it would serve a
// part as if it were all.
constexpr std::uint64_t kLargestServedFile = 0xFFFFFFFFu;

bool ServePlainFile(RequestRun& run, const char* filePath) {
  constexpr DWORD kChunkSize = 2000;
  platform::FileHandle file;
  switch (file.OpenForSharedRead(filePath)) {
    case platform::FileOpenResult::kOpened:
      break;
    case platform::FileOpenResult::kNotAFile:
      // A FIFO, device or socket is no file the URL could name.
      throw ErrorPage::kFileNotFound;
    case platform::FileOpenResult::kFailed:
      return false;
  }
  const std::optional<std::uint64_t> size = file.Size();
  if (!size || *size > kLargestServedFile) return false;
  std::uint32_t left = static_cast<std::uint32_t>(*size);
  std::array<std::uint8_t, kChunkSize> chunk;
  while (left != 0) {
    DWORD delivered = 0;
    if (!file.Read(chunk.data(), std::min<std::uint32_t>(kChunkSize, left), &delivered)) {
      return false;
    }
    // A file that shrank while it was read ends the body where it ends.
    if (delivered == 0) break;
    AppendToAnswer(run.body, chunk.data(), delivered);
    left -= delivered;
  }
  run.body.Rewind();
  return true;
}
