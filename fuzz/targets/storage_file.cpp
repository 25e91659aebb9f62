// A whole file through the storage layer as a package: opened, every
// sub-storage and stream under it opened and each stream read to its end,
// then its settings loaded as the package access loads them.
#include <array>
#include <memory>
#include <vector>

#include "fuzz/targets.h"
#include "package/settings.h"
#include "platform/storage.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr DWORD kOpenMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
// Deeper than any package is written; a walk stops there whatever the file
// claims.
constexpr int kMaxDepth = 16;
constexpr ULONG kChunkBytes = 4096;

// The one file every input is written to.
class InputFile {
 public:
  InputFile() : path_((folder_ / "input.amb").generic_u16string()) {}
  const char16_t* Write(const std::uint8_t* data, std::size_t size) const {
    WriteBytes(folder_ / "input.amb", {data, size});
    return path_.c_str();
  }

 private:
  TempDir folder_;
  std::u16string path_;
};

void ReadToEnd(platform::StorageStream& stream) {
  std::array<std::uint8_t, kChunkBytes> chunk;
  ULONG delivered = 0;
  do {
    delivered = 0;
    if (FAILED(stream.Read(chunk.data(), kChunkBytes, &delivered))) return;
  } while (delivered == kChunkBytes);
}

// While an element is open, the storage is asked for the same name again, as
// a stream and as a sub-storage: the open-element bookkeeping then meets the
// names a damaged directory gives (duplicates, empty, odd letter cases).
void OpenAgain(platform::Storage& storage, const std::u16string& name) {
  std::unique_ptr<platform::Storage> storageAgain;
  storage.OpenStorage(name.c_str(), kOpenMode, storageAgain);
  std::unique_ptr<platform::StorageStream> streamAgain;
  storage.OpenStream(name.c_str(), kOpenMode, streamAgain);
}

void Walk(platform::Storage& storage, int depth) {
  std::vector<platform::StorageElement> elements;
  if (FAILED(storage.Enumerate(elements))) return;
  for (const platform::StorageElement& element : elements) {
    const char16_t* name = element.name.c_str();
    if (element.isStorage) {
      std::unique_ptr<platform::Storage> child;
      if (depth < kMaxDepth && SUCCEEDED(storage.OpenStorage(name, kOpenMode, child)) && child) {
        OpenAgain(storage, element.name);
        Walk(*child, depth + 1);
      }
    } else {
      std::unique_ptr<platform::StorageStream> stream;
      if (SUCCEEDED(storage.OpenStream(name, kOpenMode, stream)) && stream) {
        OpenAgain(storage, element.name);
        ReadToEnd(*stream);
      }
    }
  }
}

}  // namespace

int FuzzStorageFile(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  std::unique_ptr<platform::Storage> root;
  if (FAILED(platform::OpenStorageFile(input.Write(data, size), kOpenMode, root)) || !root) {
    return 0;
  }
  Walk(*root, 0);
  PackageSettings settings;
  try {
    LoadSettings(settings, *root);
  } catch (const SettingsFailure&) {
    // No settings stream: the package access refuses the package.
  }
  return 0;
}
