// A whole compound file through our own reader, from memory: opened from a
// descriptor, every storage looked up by name before it is listed (the walk
// down its tree) and after (the listing's index), every element opened, each
// stream read to its end in reads of changing sizes; then all again through a
// second root of the descriptor, which shares the first one's reader. Deeper
// than the reader lets a walk go, so that its limit is met too.
#ifndef _WIN32

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "platform/storage.h"
#include "platform/unique.h"

namespace {

constexpr DWORD kOpenMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr int kMaxDepth = 300;
// Bounds the work of one input: a file can list a great many elements.
constexpr std::size_t kMaxElements = 20000;

void ReadToEnd(platform::StorageStream& stream) {
  static std::array<std::uint8_t, 70000> chunk;
  for (ULONG size = 1;; size = size * 3 % static_cast<ULONG>(chunk.size()) + 1) {
    ULONG delivered = 0;
    if (FAILED(stream.Read(chunk.data(), size, &delivered)) || delivered < size) return;
  }
}

// Names a package tends to hold, looked up before the storage is listed.
void LookUpByTree(platform::Storage& storage) {
  for (const char16_t* name : {u"_settings", u"INDEX.HTM", u"pages", u"d", u"p.htm"}) {
    std::unique_ptr<platform::StorageStream> stream;
    if (SUCCEEDED(storage.OpenStream(name, kOpenMode, stream))) ReadToEnd(*stream);
    std::unique_ptr<platform::Storage> child;
    storage.OpenStorage(name, kOpenMode, child);
  }
}

void Walk(platform::Storage& storage, int depth, std::size_t& budget) {
  LookUpByTree(storage);
  std::vector<platform::StorageElement> elements;
  if (FAILED(storage.Enumerate(elements))) return;
  for (const platform::StorageElement& element : elements) {
    if (budget == 0) return;
    --budget;
    if (element.isStorage) {
      std::unique_ptr<platform::Storage> child;
      if (depth < kMaxDepth &&
          SUCCEEDED(storage.OpenStorage(element.name.c_str(), kOpenMode, child)))
        Walk(*child, depth + 1, budget);
    } else {
      std::unique_ptr<platform::StorageStream> stream;
      if (SUCCEEDED(storage.OpenStream(element.name.c_str(), kOpenMode, stream)))
        ReadToEnd(*stream);
    }
  }
}

}  // namespace

int FuzzCompoundFile(const std::uint8_t* data, std::size_t size) {
  const platform::UniqueFd file(memfd_create("compound-file", MFD_CLOEXEC));
  if (!file) return 0;
  for (std::size_t written = 0; written < size;) {
    const ssize_t wrote = write(file.Get(), data + written, size - written);
    if (wrote <= 0) return 0;
    written += static_cast<std::size_t>(wrote);
  }
  std::unique_ptr<platform::Storage> root;
  if (FAILED(platform::OpenStorageDescriptor(file.Get(), kOpenMode, root))) return 0;
  std::size_t budget = kMaxElements;
  Walk(*root, 0, budget);
  // A second root of the descriptor reads through the reader the first
  // parsed, over the chains it walked already: the same damage must show.
  std::unique_ptr<platform::Storage> second;
  if (FAILED(platform::OpenStorageDescriptor(file.Get(), kOpenMode, second))) return 0;
  budget = kMaxElements;
  Walk(*second, 0, budget);
  return 0;
}

#endif
