#include <array>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/content_stream.h"
#include "handler/request_steps.h"
#include "package/inner_path.h"
#include "package/package_access.h"
#include "package/request_policy.h"
#include "platform/storage.h"

namespace {

constexpr DWORD kOpenMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr ULONG kChunkSize = 2000;

ErrorPageId PathFailurePage(HRESULT hr) {
  return hr == STG_E_PATHNOTFOUND ? ErrorPage::kPathNotFound : ErrorPage::kPathOpenFailed;
}

// The stream named by an inner path, with the storages above it held open
// while it is read.
class OpenedStream {
 public:
  // From a root this object opens and holds itself.
  OpenedStream(const char* packagePath, const std::vector<std::u16string>& names) {
    std::unique_ptr<platform::Storage> root;
    const HRESULT hr = platform::OpenStorageFile(packagePath, kOpenMode, root);
    if (FAILED(hr)) throw PathFailurePage(hr);
    storages_.push_back(std::move(root));
    Walk(*storages_.back(), names);
  }
  // From a root that the caller holds open for longer than this object.
  OpenedStream(platform::Storage& root, const std::vector<std::u16string>& names) {
    Walk(root, names);
  }
  ~OpenedStream() {
    // The stream goes first, then the storages from the innermost out.
    stream_.reset();
    while (!storages_.empty()) storages_.pop_back();
  }
  OpenedStream(const OpenedStream&) = delete;
  OpenedStream& operator=(const OpenedStream&) = delete;

  void Open(const char16_t* streamName) {
    const HRESULT hr = innermost_->OpenStream(streamName, kOpenMode, stream_);
    if (FAILED(hr)) {
      throw hr == STG_E_FILENOTFOUND ? ErrorPage::kStreamNotFound : ErrorPage::kStreamOpenFailed;
    }
  }

  ULONG Read(void* buffer, ULONG count) {
    ULONG delivered = 0;
    if (FAILED(stream_->Read(buffer, count, &delivered))) throw ErrorPage::kStreamReadFailed;
    return delivered;
  }

 private:
  void Walk(platform::Storage& root, const std::vector<std::u16string>& names) {
    const HRESULT hr = OpenStoragesAbove(root, names, kOpenMode, storages_, innermost_);
    if (FAILED(hr)) throw PathFailurePage(hr);
  }

  std::vector<std::unique_ptr<platform::Storage>> storages_;
  platform::Storage* innermost_ = nullptr;
  std::unique_ptr<platform::StorageStream> stream_;
};

ErrorPageId PageOfRefusal(AccessRefusal reason) {
  switch (reason) {
    case AccessRefusal::kNoValidPassword:
      return ErrorPage::kNoValidPassword;
    case AccessRefusal::kNoStartFile:
      return ErrorPage::kNoStartFile;
    case AccessRefusal::kCannotOpen:
      break;
  }
  return ErrorPage::kBadSecurityInfo;
}

// The access sequence's refusal raised as the page that answers it.
PackageAccess CheckAccessOrRaisePage(RequestPolicy& policy, const char* packagePath,
                                     const char* queryPassword, const char16_t* innerPath,
                                     std::unique_ptr<OpenedPackage> opened) {
  try {
    return CheckPackageAccess(policy, packagePath, queryPassword, innerPath, std::move(opened));
  } catch (const PackageRefusal& refusal) {
    throw PageOfRefusal(refusal.reason);
  }
}

}  // namespace

void ServePackageStream(RequestRun& run, const char* packagePath, const char* queryPassword,
                        std::unique_ptr<OpenedPackage> opened) {
  PackageAccess access = CheckAccessOrRaisePage(run.policy, packagePath, queryPassword,
                                                run.innerPath.Text(), std::move(opened));
  const double packageVersion = access.version;
  run.innerPath.Assign(access.innerPath.c_str());
  platform::Storage* openRoot = access.package->Root();
  MemoryStream& body = run.body;

  MemoryStream stored(0, 4096, nullptr, run.policy.Memory());
  bool plain = false;
  {
    // A package whose root the policy keeps open is read from that root,
    // with no lock: only this request uses it.
    std::optional<PackageLock> lock;
    if (openRoot == nullptr) lock.emplace(packagePath);
    const std::vector<std::u16string> names = SplitInnerPath(run.innerPath.Text());
    OpenedStream openedStream =
        openRoot != nullptr ? OpenedStream(*openRoot, names) : OpenedStream(packagePath, names);
    if (names.empty()) throw ErrorPage::kPathInvalid;
    SetMimeTypeFromName(run, names.back().c_str());
    openedStream.Open(names.back().c_str());

    // The header's bytes are read one at a time, as a short stream may hold
    // fewer. A payload without encoding goes straight into the body; any
    // other is kept whole, header first, and decoded once the package is
    // closed.
    std::array<std::uint8_t, kContentHeaderBytes> header{};
    std::size_t headerBytes = 0;
    if (packageVersion >= kFirstVersionWithHeader) {
      while (headerBytes < header.size() && openedStream.Read(&header[headerBytes], 1) == 1) {
        ++headerBytes;
      }
    }
    const ContentEncoding encoding =
        ContentHeaderOf(packageVersion, std::span(header.data(), headerBytes)).encoding;
    plain = !encoding.scrambled && !encoding.compressed;
    body.Rewind();
    MemoryStream& destination = plain ? body : stored;
    if (!plain && headerBytes != 0) AppendToAnswer(stored, header.data(), headerBytes);
    std::array<std::uint8_t, kChunkSize> chunk;
    ULONG delivered = 0;
    do {
      delivered = openedStream.Read(chunk.data(), kChunkSize);
      if (delivered != 0) AppendToAnswer(destination, chunk.data(), delivered);
    } while (delivered == kChunkSize);
  }

  // The package goes back to the policy before the decoding, which needs it no
  // more.
  access.package.reset();
  if (!plain) {
    // Decoding needs no lock: the package is closed again. A stream cut
    // short is served as far as it decodes; one whose bytes the body cannot
    // hold is not served at all.
    body.Rewind();
    const ContentDecodeResult decoded = DecodeContentStream(
        packageVersion, std::span<const std::uint8_t>(stored.Data(), stored.Size()), body);
    if (decoded.status == DecodeStatus::kOutputFull) throw std::bad_alloc();
  }
  body.Rewind();
}
