// Compound files on the system's structured storage (ole32). The storage calls
// need no COM initialisation of the calling thread, so this layer makes none.
//
// Reading passes every call and its result straight through, but for
// listings, which read the file's directory themselves. Each open
// element holds references to every storage above it, so that releasing a
// storage does not revert the elements opened under it.
//
// Writing goes to a temporary file in the target's folder, which Commit moves
// onto the target.
#include "platform/storage.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "../common/compound_file.h"
#include "../common/forwarding_builder.h"
#include "platform/com_ptr.h"
#include "platform/file_tree.h"
#include "platform/unique.h"
#include "system_path.h"

namespace platform {

// Names are compared as the system's storage layer compares them, upper-cased
// by the system.
char16_t UpperCaseUnit(char16_t unit) {
  wchar_t text[2] = {static_cast<wchar_t>(unit), L'\0'};
  CharUpperBuffW(text, 1);
  return static_cast<char16_t>(text[0]);
}

namespace {

// ---------------------------------------------------------------------------
// Reading

// The package file read at positions through a handle of its own.
class HandleFile final : public PositionalFile {
 public:
  explicit HandleFile(UniqueHandle file) : file_(std::move(file)) {}

  HRESULT Size(std::uint64_t& size) const override {
    LARGE_INTEGER bytes;
    if (!GetFileSizeEx(file_.Get(), &bytes)) return STG_E_READFAULT;
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return S_OK;
  }

  HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t count,
                 std::size_t& delivered) const override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!ReadFile(file_.Get(), buffer, asked, &read, &at) && GetLastError() != ERROR_HANDLE_EOF)
      return STG_E_READFAULT;
    delivered = read;
    return S_OK;
  }

 private:
  UniqueHandle file_;
};

// The package's directory, read beside the system's handle for listings:
// the system's enumerator steps from one name to the next larger one, so it
// never returns the second of two names that differ only in letter case,
// and it goes round for ever on a name that fills the whole name field. The
// file is opened on the first listing; what was read then is kept, so an
// open that lets writers in sees the directory as it was.
class DirectoryReader {
 public:
  explicit DirectoryReader(std::wstring path) : path_(std::move(path)) {}

  // The elements under the storage that `storagePath` leads to from the
  // root. A storage that holds itself or one above it is damaged: a walk
  // into it would never end.
  HRESULT List(const std::vector<std::u16string>& storagePath,
               std::vector<StorageElement>& elements) {
    elements.clear();
    if (!file_) {
      if (const HRESULT hr = Load(); FAILED(hr)) return hr;
    }
    std::vector<EntryId> above = {kRootEntry};
    DirectoryEntry storage = file_->Root();
    for (const std::u16string& name : storagePath) {
      EntryId id = kNoEntry;
      DirectoryEntry child;
      const HRESULT hr = file_->FindChild(storage, name, id, child);
      if (FAILED(hr) || !child.IsStorage())
        return hr == STG_E_DOCFILECORRUPT ? hr : STG_E_PATHNOTFOUND;
      above.push_back(id);
      storage = child;
    }
    std::vector<ChildEntry> children;
    if (const HRESULT hr = file_->ListChildren(storage, children); FAILED(hr)) return hr;
    for (const ChildEntry& child : children) {
      if (child.entry.IsStorage() &&
          std::find(above.begin(), above.end(), child.id) != above.end()) {
        elements.clear();
        return STG_E_DOCFILECORRUPT;
      }
      elements.push_back(
          StorageElement{std::u16string(child.entry.Name()), child.entry.IsStorage()});
    }
    return S_OK;
  }

 private:
  HRESULT Load() {
    UniqueHandle handle(CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return STG_E_READFAULT;
    const HRESULT hr = CompoundFile::Open(std::make_unique<HandleFile>(std::move(handle)), file_);
    // The system opened this file; a header ours refuses is damage it let by.
    return hr == STG_E_FILEALREADYEXISTS ? STG_E_DOCFILECORRUPT : hr;
  }

  std::wstring path_;
  std::shared_ptr<CompoundFile> file_;
};

// One open storage and the chain of storages above it: a sub-storage knows
// the name it was opened by, the root the file's reader for listings.
struct OpenNode {
  std::shared_ptr<const OpenNode> parent;  // released after the storage
  ComPtr<IStorage> storage;
  std::u16string name;
  std::shared_ptr<DirectoryReader> directory;
};

class OleStream final : public StorageStream {
 public:
  OleStream(std::shared_ptr<const OpenNode> owner, ComPtr<IStream> stream)
      : owner_(std::move(owner)), stream_(std::move(stream)) {}

  HRESULT Read(void* buffer, ULONG count, ULONG* delivered) override {
    return stream_->Read(buffer, count, delivered);
  }

 private:
  std::shared_ptr<const OpenNode> owner_;
  ComPtr<IStream> stream_;
};

class OleStorage final : public Storage {
 public:
  explicit OleStorage(std::shared_ptr<const OpenNode> node) : node_(std::move(node)) {}

  HRESULT OpenStorage(const char16_t* name, DWORD mode, std::unique_ptr<Storage>& opened) override {
    opened.reset();
    ComPtr<IStorage> child;
    const HRESULT hr =
        node_->storage->OpenStorage(AsWide(name), nullptr, mode, nullptr, 0, child.Put());
    if (FAILED(hr)) return hr;
    opened = std::make_unique<OleStorage>(
        std::make_shared<const OpenNode>(OpenNode{node_, std::move(child), name, nullptr}));
    return hr;
  }

  HRESULT OpenStream(const char16_t* name, DWORD mode,
                     std::unique_ptr<StorageStream>& opened) override {
    opened.reset();
    ComPtr<IStream> stream;
    const HRESULT hr = node_->storage->OpenStream(AsWide(name), nullptr, mode, 0, stream.Put());
    if (FAILED(hr)) return hr;
    opened = std::make_unique<OleStream>(node_, std::move(stream));
    return hr;
  }

  HRESULT CreateStream(const char16_t* name, DWORD mode,
                       std::unique_ptr<StorageStream>& created) override {
    created.reset();
    ComPtr<IStream> stream;
    const HRESULT hr = node_->storage->CreateStream(AsWide(name), mode, 0, 0, stream.Put());
    if (FAILED(hr)) return hr;
    created = std::make_unique<OleStream>(node_, std::move(stream));
    return hr;
  }

  // From the file's directory, not the system's enumerator, which drops
  // names that differ only in letter case and goes round on a name that
  // fills its whole field.
  HRESULT Enumerate(std::vector<StorageElement>& elements) override {
    std::vector<std::u16string> path;
    const OpenNode* root = node_.get();
    for (; root->parent; root = root->parent.get()) path.push_back(root->name);
    std::reverse(path.begin(), path.end());
    return root->directory->List(path, elements);
  }

 private:
  std::shared_ptr<const OpenNode> node_;
};

// ---------------------------------------------------------------------------
// Writing

HRESULT ResultOfLastError() {
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
      return STG_E_PATHNOTFOUND;
    case ERROR_ACCESS_DENIED:
      return STG_E_ACCESSDENIED;
    case ERROR_SHARING_VIOLATION:
      return STG_E_SHAREVIOLATION;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return STG_E_MEDIUMFULL;
    default:
      return HRESULT_FROM_WIN32(error);
  }
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return L".";
  if (separator == 0) return path.substr(0, 1);
  // "C:\x" keeps its separator: "C:" alone names the drive's current folder.
  if (separator == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, separator);
}

// The file that a builder writes under a temporary name in the target's
// folder. GetTempFileNameW creates it exclusively under a fresh name, so
// nothing that already exists there is written through; Commit moves it onto
// the target. Otherwise it is deleted.
class PendingFile {
 public:
  static HRESULT Create(const std::wstring& target, std::unique_ptr<PendingFile>& pending) {
    wchar_t temporary[MAX_PATH];
    if (GetTempFileNameW(FolderOf(target).c_str(), L"amb", 0, temporary) == 0)
      return ResultOfLastError();
    pending = std::make_unique<PendingFile>(target, temporary);
    return S_OK;
  }

  PendingFile(std::wstring target, std::wstring temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  }

  const std::wstring& temporary() const { return temporary_; }

  HRESULT MoveOntoTarget() {
    if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING))
      return ResultOfLastError();
    temporary_.clear();
    return S_OK;
  }

 private:
  std::wstring target_;
  std::wstring temporary_;
};

constexpr DWORD kWriteAlone = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// One storage being written. A sub-storage keeps the storage above it open
// until it is committed and released itself, when its last reference goes.
class OutputNode : public std::enable_shared_from_this<OutputNode> {
 public:
  OutputNode(std::shared_ptr<OutputNode> parent, ComPtr<IStorage> storage)
      : parent_(std::move(parent)), storage_(std::move(storage)) {
    ++parent_->liveChildren_;
  }
  OutputNode(std::unique_ptr<PendingFile> pending, ComPtr<IStorage> storage)
      : pending_(std::move(pending)), storage_(std::move(storage)) {}
  OutputNode(const OutputNode&) = delete;
  OutputNode& operator=(const OutputNode&) = delete;

  ~OutputNode() {
    if (parent_) {
      storage_->Commit(STGC_DEFAULT);
      --parent_->liveChildren_;
    }
    // The root's storage is released before its pending file is deleted.
    storage_.Reset();
  }

  HRESULT CreateStorage(const char16_t* name, std::unique_ptr<StorageBuilder>& child);

  HRESULT CreateStream(const char16_t* name, std::unique_ptr<StreamBuilder>& stream);

  void StreamOpened() { ++liveChildren_; }
  void StreamClosed() { --liveChildren_; }

  HRESULT Commit() {
    if (!storage_ || liveChildren_ != 0) return E_UNEXPECTED;
    if (const HRESULT hr = storage_->Commit(STGC_DEFAULT); FAILED(hr)) return hr;
    storage_.Reset();  // closes the file, so that it can be moved
    return pending_->MoveOntoTarget();
  }

 private:
  HRESULT CheckName(const char16_t* name) const {
    if (!storage_) return E_UNEXPECTED;
    return IsStorableElementName(name) ? S_OK : STG_E_INVALIDNAME;
  }

  std::shared_ptr<OutputNode> parent_;    // a sub-storage's; released last
  std::unique_ptr<PendingFile> pending_;  // the root's
  ComPtr<IStorage> storage_;
  int liveChildren_ = 0;
};

class OleStorageBuilder final : public ForwardingBuilder<StorageBuilder, OutputNode> {
 public:
  using ForwardingBuilder::ForwardingBuilder;
};

// One stream being written; it keeps its storage, and so the file, open.
class OleStreamBuilder final : public StreamBuilder {
 public:
  OleStreamBuilder(std::shared_ptr<OutputNode> node, ComPtr<IStream> stream)
      : node_(std::move(node)), stream_(std::move(stream)) {
    node_->StreamOpened();
  }
  OleStreamBuilder(const OleStreamBuilder&) = delete;
  OleStreamBuilder& operator=(const OleStreamBuilder&) = delete;
  ~OleStreamBuilder() override {
    if (stream_) Close();
  }

  HRESULT Write(const void* bytes, std::size_t size) override {
    if (!stream_) return E_UNEXPECTED;
    if (FAILED(failure_)) return failure_;
    if (size != 0 && bytes == nullptr) return STG_E_INVALIDPOINTER;
    const auto* at = static_cast<const BYTE*>(bytes);
    for (std::size_t left = size; left != 0;) {
      const ULONG chunk = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
      ULONG written = 0;
      HRESULT hr = stream_->Write(at, chunk, &written);
      if (SUCCEEDED(hr) && written == 0) hr = STG_E_WRITEFAULT;
      if (FAILED(hr)) return failure_ = hr;
      at += written;
      left -= written;
    }
    return S_OK;
  }

  HRESULT Close() override {
    if (!stream_) return E_UNEXPECTED;
    const HRESULT hr = FAILED(failure_) ? failure_ : stream_->Commit(STGC_DEFAULT);
    stream_.Reset();
    node_->StreamClosed();
    return hr;
  }

 private:
  std::shared_ptr<OutputNode> node_;
  ComPtr<IStream> stream_;
  HRESULT failure_ = S_OK;
};

class OleStorageFileBuilder final : public ForwardingBuilder<StorageFileBuilder, OutputNode> {
 public:
  using ForwardingBuilder::ForwardingBuilder;
  HRESULT Commit() override { return node_->Commit(); }
};

HRESULT OutputNode::CreateStorage(const char16_t* name, std::unique_ptr<StorageBuilder>& child) {
  child.reset();
  if (const HRESULT hr = CheckName(name); FAILED(hr)) return hr;
  ComPtr<IStorage> created;
  const HRESULT hr = storage_->CreateStorage(AsWide(name), kWriteAlone, 0, 0, created.Put());
  if (FAILED(hr)) return hr;
  child = std::make_unique<OleStorageBuilder>(
      std::make_shared<OutputNode>(shared_from_this(), std::move(created)));
  return S_OK;
}

HRESULT OutputNode::CreateStream(const char16_t* name, std::unique_ptr<StreamBuilder>& stream) {
  stream.reset();
  if (const HRESULT hr = CheckName(name); FAILED(hr)) return hr;
  ComPtr<IStream> created;
  const HRESULT hr = storage_->CreateStream(AsWide(name), kWriteAlone, 0, 0, created.Put());
  if (FAILED(hr)) return hr;
  stream = std::make_unique<OleStreamBuilder>(shared_from_this(), std::move(created));
  return S_OK;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

HRESULT OpenStorageFile(const char16_t* path, DWORD mode, std::unique_ptr<Storage>& root) {
  root.reset();
  ComPtr<IStorage> storage;
  const HRESULT hr = StgOpenStorage(AsWide(path), nullptr, mode, nullptr, 0, storage.Put());
  if (FAILED(hr)) return hr;
  root = std::make_unique<OleStorage>(std::make_shared<const OpenNode>(
      OpenNode{nullptr, std::move(storage), u"", std::make_shared<DirectoryReader>(AsWide(path))}));
  return hr;
}

HRESULT OpenStorageFile(const char* path, DWORD mode, std::unique_ptr<Storage>& root) {
  if (path == nullptr) return OpenStorageFile(static_cast<const char16_t*>(nullptr), mode, root);
  return OpenStorageFile(SystemPathOf(path).c_str(), mode, root);
}

HRESULT OpenStorageDescriptor(int, DWORD, std::unique_ptr<Storage>& root) {
  root.reset();
  return E_NOTIMPL;
}

HRESULT OpenStorageFileForReader(const std::filesystem::path& path, DWORD mode, UniqueFd& file,
                                 std::unique_ptr<Storage>& root) {
  file.Reset();
  return OpenStorageFile(Utf16OfPath(path).c_str(), mode, root);
}

// An exclusive open is the system's share mode, held for every process.
bool ExclusiveOpenShutsOthersOut() { return true; }

HRESULT CreateStorageFile(const char16_t* path, std::unique_ptr<StorageFileBuilder>& root) {
  root.reset();
  if (path == nullptr) return STG_E_INVALIDNAME;
  const std::wstring target(AsWide(path));
  if (target.empty()) return STG_E_PATHNOTFOUND;
  if (IsFolder(target)) return STG_E_ACCESSDENIED;
  std::unique_ptr<PendingFile> pending;
  if (const HRESULT hr = PendingFile::Create(target, pending); FAILED(hr)) return hr;
  ComPtr<IStorage> storage;
  const HRESULT hr =
      StgCreateDocfile(pending->temporary().c_str(), STGM_CREATE | kWriteAlone, 0, storage.Put());
  if (FAILED(hr)) return hr;
  root = std::make_unique<OleStorageFileBuilder>(
      std::make_shared<OutputNode>(std::move(pending), std::move(storage)));
  return S_OK;
}

}  // namespace platform
