// Compound (structured-storage) files: the operations the request path uses
// to read a package, with the result codes of the system's own storage
// implementation. Element names are matched without regard to letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/unique.h"

namespace platform {

// One open stream of a storage.
class StorageStream {
 public:
  virtual ~StorageStream() = default;
  // As ISequentialStream::Read: S_OK with the bytes delivered, fewer than asked
  // (none at all) at the end of the stream; a failure code when reading fails.
  // `delivered` may be null.
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* delivered) = 0;
};

// Deeper than any package is written. Opening a storage below it fails as a
// damaged directory does (STG_E_DOCFILECORRUPT), so that a tree nested
// without end cannot take a walker's stack with it; walkers over any storage
// stop there too.
inline constexpr unsigned kMaxStorageDepth = 256;

// One element of a storage, as Storage::Enumerate lists it.
struct StorageElement {
  std::u16string name;
  bool isStorage = false;  // a sub-storage; otherwise a stream
};

// A link of a storage's directory tree that leads to no element: to an entry
// marked unused (or of a kind that no element has), or to one the directory
// does not hold. The tree's other elements list as ever, but whatever hangs
// below such a link is missing from the listing and cannot be opened by name.
// A link that says "none" is no such link.
struct LostLink {
  enum class Target : std::uint8_t { kUnusedEntry, kOutsideDirectory };
  Target target = Target::kUnusedEntry;
  std::uint32_t entry = 0;  // the directory index the link holds
};

// One open storage: the root of a file or a sub-storage of it.
//
// An element (sub-storage or stream) keeps every storage above it, and so the
// open file (and on Windows its share lock), alive until the element itself
// is destroyed: the storages of a walk may be released in any order. An
// element that is open cannot be opened a second time (STG_E_ACCESSDENIED)
// until it is destroyed.
// A storage and the elements under it are used by one thread at a time.
class Storage {
 public:
  virtual ~Storage() = default;
  // As IStorage::OpenStorage(name, nullptr, mode, nullptr, 0, &opened).
  virtual HRESULT OpenStorage(const char16_t* name, DWORD mode,
                              std::unique_ptr<Storage>& opened) = 0;
  // As IStorage::OpenStream(name, nullptr, mode, 0, &opened).
  virtual HRESULT OpenStream(const char16_t* name, DWORD mode,
                             std::unique_ptr<StorageStream>& opened) = 0;
  // As IStorage::CreateStream(name, mode, 0, 0, &created). A storage opened
  // for reading refuses it with STG_E_ACCESSDENIED.
  virtual HRESULT CreateStream(const char16_t* name, DWORD mode,
                               std::unique_ptr<StorageStream>& created) = 0;
  // Lists the sub-storages and streams directly under this storage, as
  // IStorage::EnumElements does, in the order the file keeps them; other
  // kinds of element are left out. Opens nothing and leaves every element
  // as it was, so elements that are open may be listed. On failure the list
  // is empty. A storage that cannot list gives E_NOTIMPL.
  virtual HRESULT Enumerate(std::vector<StorageElement>& elements) {
    elements.clear();
    return E_NOTIMPL;
  }
  // The links of this storage's tree that a listing passes by because they
  // lead to no element (see LostLink), in the order the tree holds them;
  // lists the storage first when it has not been listed. Fails as Enumerate
  // does, with the list empty. A storage that cannot tell gives none.
  virtual HRESULT FindLostLinks(std::vector<LostLink>& lost) {
    lost.clear();
    return S_OK;
  }
};

// As StgOpenStorage(path, nullptr, mode, nullptr, 0, &root). `path` is a file
// path as the request path writes it, with backslashes (slashes serve too).
// On Windows the share mode holds as the system keeps it: while a storage is
// open with STGM_SHARE_EXCLUSIVE, every other open of the same file, in this
// process or another, fails with STG_E_SHAREVIOLATION; readers that share the
// file (STGM_SHARE_DENY_WRITE, or a transacted STGM_SHARE_DENY_NONE) make an
// exclusive open fail with STG_E_LOCKVIOLATION. Natively files are only ever
// opened for reading and are replaced rather than written in place
// (CreateStorageFile), so the share mode is checked but keeps no other
// reader out, whatever locks other programs hold on the file. Opening for
// writing is not offered everywhere: where it is not, a mode that asks to
// write gives STG_E_ACCESSDENIED.
HRESULT OpenStorageFile(const char16_t* path, DWORD mode, std::unique_ptr<Storage>& root);
// The same for a path in the request core's form: UTF-8, '/' between names.
// Windows hands the system the same path in UTF-16 with backslashes.
HRESULT OpenStorageFile(const char* path, DWORD mode, std::unique_ptr<Storage>& root);

// As OpenStorageFile, for a file the caller has already opened (for reading,
// a regular file); the caller keeps its descriptor. Files so opened may be
// read by several threads at once, each through storages of its own, and by
// several processes. On Windows, where the system's storage opens files by
// name alone, it gives E_NOTIMPL.
HRESULT OpenStorageDescriptor(int descriptor, DWORD mode, std::unique_ptr<Storage>& root);

// As OpenStorageFile, for a reader that holds the file for as long as it
// reads it. Natively a regular file is opened through a descriptor of its
// own, handed back in `file`, so that what is asked of the file later (its
// identity) is of the very file that is read, whatever has taken its name
// since; anything else, and every file on Windows, is opened by its name,
// with `file` invalid.
HRESULT OpenStorageFileForReader(const std::filesystem::path& path, DWORD mode, UniqueFd& file,
                                 std::unique_ptr<Storage>& root);

// Whether a storage open with STGM_SHARE_EXCLUSIVE shuts every other open of
// the same file out until it is closed, so that the file's users must take
// turns under a lock of their own (Windows); natively it keeps no one out.
bool ExclusiveOpenShutsOthersOut();

// Whether a compound file can hold `name` as the name of an element: 1 to 31
// UTF-16 units, none of them '/', '\\', ':' or '!', and no unpaired surrogate.
// Builders refuse other names with STG_E_INVALIDNAME before the system sees
// them, so that every build refuses the same names.
inline bool IsStorableElementName(const char16_t* name) {
  if (name == nullptr) return false;
  constexpr std::size_t kMaxUnits = 31;
  std::size_t units = 0;
  for (const char16_t* at = name; *at != u'\0'; ++at, ++units) {
    const char16_t unit = *at;
    if (units == kMaxUnits) return false;
    if (unit == u'/' || unit == u'\\' || unit == u':' || unit == u'!') return false;
    const bool leading = unit >= 0xD800 && unit <= 0xDBFF;
    const bool trailing = unit >= 0xDC00 && unit <= 0xDFFF;
    if (trailing) return false;
    if (leading) {
      const char16_t next = at[1];
      if (next < 0xDC00 || next > 0xDFFF) return false;
      ++at;
      ++units;
    }
  }
  return units <= kMaxUnits && units != 0;
}

// A stream of a compound file being written, given a piece at a time, so
// that its content need not be held whole. Until it is closed, or destroyed,
// it is a live child of its storage (which cannot be committed then). A
// stream destroyed without Close is closed with what was written, and
// whatever that finds goes unreported.
class StreamBuilder {
 public:
  virtual ~StreamBuilder() = default;
  // Appends the bytes. After a failure every call gives that failure.
  virtual HRESULT Write(const void* bytes, std::size_t size) = 0;
  // Completes the stream, reporting what writing it left unsaid; after it
  // every call gives E_UNEXPECTED.
  virtual HRESULT Close() = 0;
};

// Writing a new compound file: the authoring side of packages.
class StorageBuilder {
 public:
  virtual ~StorageBuilder() = default;
  // Adds a sub-storage; the child must be finished (destroyed) before its
  // parent is committed. A name that is not storable gives
  // STG_E_INVALIDNAME; a name already taken in this storage, in any letter
  // case, STG_E_FILEALREADYEXISTS.
  virtual HRESULT CreateStorage(const char16_t* name, std::unique_ptr<StorageBuilder>& child) = 0;
  // Adds a stream to be written piece by piece; names as for
  // CreateStorage, taken as soon as the stream is created.
  virtual HRESULT CreateStream(const char16_t* name, std::unique_ptr<StreamBuilder>& stream) = 0;
  // Adds a stream with the given content: CreateStream, one Write, Close.
  // Bytes missing are refused before the name is taken.
  HRESULT WriteStream(const char16_t* name, const void* bytes, std::size_t size) {
    if (size != 0 && bytes == nullptr) return STG_E_INVALIDPOINTER;
    std::unique_ptr<StreamBuilder> stream;
    if (const HRESULT hr = CreateStream(name, stream); FAILED(hr)) return hr;
    if (const HRESULT hr = stream->Write(bytes, size); FAILED(hr)) return hr;
    return stream->Close();
  }
};

// The root of a new compound file at `path` (backslashes or slashes). The file
// is written under a temporary name in the same folder; `Commit` of the root
// completes it and moves it onto `path`, replacing what was there (a link at
// `path` is replaced, not followed). Until then `path` is untouched, and a
// root destroyed without a successful Commit removes the temporary file once
// its last child is gone. Commit while a child builder is alive gives
// E_UNEXPECTED, as does any call after a Commit.
class StorageFileBuilder : public StorageBuilder {
 public:
  virtual HRESULT Commit() = 0;
};
HRESULT CreateStorageFile(const char16_t* path, std::unique_ptr<StorageFileBuilder>& root);

}  // namespace platform
