// Compound files with the result codes of the system's own storage
// implementation on Windows.
//
// Reading: our own reader (common/compound_file.h) over the file's descriptor.
// Sub-storages and streams hold shared references to the storage they came
// from, so that the file stays open while any element of it is alive. This
// layer opens files for reading only, and nothing here writes into a file
// that exists: a new file is written aside and renamed onto its name, so a
// reader keeps reading the file it opened. Readers therefore take no share
// lock: one would only shut out other readers, and a lock that some other
// program holds on the file (flock) must not keep us from reading it.
//
// Writing: our own writer (common/compound_file_writer.h) writes into a
// temporary file of our own in the target's folder, which Commit renames onto
// the target.
#include "platform/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../common/compound_file.h"
#include "../common/compound_file_writer.h"
#include "../common/forwarding_builder.h"
#include "platform/file_tree.h"
#include "platform/unique.h"
#include "platform/utf8.h"

namespace platform {
namespace {

// ---------------------------------------------------------------------------
// Owned handles

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
template <typename T>
using GlibBuffer = std::unique_ptr<T, GFree>;

// ---------------------------------------------------------------------------
// Results of the system calls, in one place

HRESULT ResultOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return STG_E_FILENOTFOUND;
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return STG_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case EWOULDBLOCK:
      return STG_E_SHAREVIOLATION;
    case EMFILE:
    case ENFILE:
      return STG_E_TOOMANYOPENFILES;
    case ENOMEM:
      return STG_E_INSUFFICIENTMEMORY;
    case ENOSPC:
    case EDQUOT:
      return STG_E_MEDIUMFULL;
    default:
      return E_FAIL;
  }
}

// ---------------------------------------------------------------------------
// Text: names are UTF-8 in the file system, UTF-16 here

std::u16string_view ViewOf(const char16_t* text) { return std::u16string_view(text); }

std::optional<std::string> Utf8Of(std::u16string_view text) {
  glong written = 0;
  GlibBuffer<gchar> utf8(g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()),
                                         static_cast<glong>(text.size()), nullptr, &written,
                                         nullptr));
  if (!utf8) return std::nullopt;
  return std::string(utf8.get(), static_cast<std::size_t>(written));
}

std::optional<std::u16string> Utf16Of(std::string_view utf8) {
  glong written = 0;
  GlibBuffer<gunichar2> text(
      g_utf8_to_utf16(utf8.data(), static_cast<glong>(utf8.size()), nullptr, &written, nullptr));
  if (!text) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(text.get()),
                        static_cast<std::size_t>(written));
}

}  // namespace

// GLib's simple upper case; units whose upper case lies outside the basic
// plane stay as they are.
char16_t UpperCaseUnit(char16_t unit) {
  const gunichar upper = g_unichar_toupper(unit);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

namespace {

bool SameName(std::u16string_view a, std::u16string_view b) {
  return CompareElementNames(a, b) == 0;
}

bool SameName(std::string_view utf8, std::u16string_view wanted) {
  const std::optional<std::u16string> name = Utf16Of(utf8);
  return name && SameName(*name, wanted);
}

// ---------------------------------------------------------------------------
// File paths: backslashes become slashes, '.' and '..' are resolved by the
// text alone, and a name that does not exist in the letter case given is
// looked for in any case, as the Windows file system finds it.

struct ParsedPath {
  std::vector<std::string> components;  // from the file system root
  bool trailingSeparator = false;
};

// Characters that Windows refuses in a file name; the system's storage layer
// reports them, wildcards included, as E_FAIL.
bool IsRefusedPathUnit(char16_t unit) {
  return unit < 0x20 || unit == u'*' || unit == u'?' || unit == u'<' || unit == u'>' ||
         unit == u'|' || unit == u'"';
}

HRESULT CurrentDirectory(std::string& directory) {
  GlibBuffer<gchar> current(g_get_current_dir());
  if (!current) return E_FAIL;
  directory = current.get();
  return S_OK;
}

void AppendComponents(std::string_view text, std::vector<std::string>& components) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!part.empty() && part != ".") {
      components.emplace_back(part);
    }
    start = end + 1;
  }
}

// A path as the caller gives it in the file system's form: UTF-8 with slashes.
// Refuses what no file name can hold, as the system does.
HRESULT TargetPathOf(const char16_t* path, std::string& target) {
  if (path == nullptr) return STG_E_INVALIDNAME;
  const std::u16string_view text = ViewOf(path);
  if (text.empty()) return STG_E_PATHNOTFOUND;
  if (std::any_of(text.begin(), text.end(), IsRefusedPathUnit)) return E_FAIL;
  std::optional<std::string> native = Utf8Of(text);
  if (!native) return E_FAIL;
  std::replace(native->begin(), native->end(), '\\', '/');
  target = std::move(*native);
  return S_OK;
}

// The same for a path in the request core's form, UTF-8 already.
HRESULT TargetPathOf(const char* path, std::string& target) {
  if (path == nullptr) return STG_E_INVALIDNAME;
  const std::string_view text(path);
  if (text.empty()) return STG_E_PATHNOTFOUND;
  const auto refused = [](char c) { return IsRefusedPathUnit(static_cast<unsigned char>(c)); };
  if (std::any_of(text.begin(), text.end(), refused) || !IsUtf8(text)) return E_FAIL;
  target.assign(text);
  std::replace(target.begin(), target.end(), '\\', '/');
  return S_OK;
}

// A path as TargetPathOf gives it, taken apart into names from the root.
HRESULT ParseFilePath(const std::string& native, ParsedPath& parsed) {
  parsed = ParsedPath{};
  parsed.trailingSeparator = native.back() == '/';
  if (native.front() != '/') {
    std::string current;
    if (const HRESULT hr = CurrentDirectory(current); FAILED(hr)) return hr;
    AppendComponents(current, parsed.components);
  }
  AppendComponents(native, parsed.components);
  return S_OK;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory == "/" ? directory + name : directory + "/" + name;
}

// The one entry of `directory` whose name equals `name` in another letter
// case. Two such entries make the name ambiguous, and it counts as missing.
std::optional<std::string> FindNameInAnyCase(const std::string& directory,
                                             const std::string& name) {
  const std::optional<std::u16string> wanted = Utf16Of(name);
  if (!wanted) return std::nullopt;
  const UniqueDir dir(opendir(directory.c_str()));
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir.Get())) {
    const std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == ".." || !SameName(entryName, *wanted)) continue;
    if (found) return std::nullopt;
    found.emplace(entryName);
  }
  return found;
}

HRESULT ResolveFilePath(const ParsedPath& parsed, std::string& resolved) {
  // Most paths name what exists in the letter case given: one look-up.
  std::string whole;
  for (const std::string& component : parsed.components) whole += "/" + component;
  if (struct stat status{}; !whole.empty() && stat(whole.c_str(), &status) == 0) {
    resolved = std::move(whole);
    return S_OK;
  }
  std::string current = "/";
  for (std::size_t i = 0; i < parsed.components.size(); ++i) {
    const bool last = i + 1 == parsed.components.size();
    std::string candidate = JoinPath(current, parsed.components[i]);
    struct stat status {};
    if (stat(candidate.c_str(), &status) != 0) {
      if (errno != ENOENT) return ResultOfErrno(errno);
      const std::optional<std::string> other = FindNameInAnyCase(current, parsed.components[i]);
      if (!other) return last ? STG_E_FILENOTFOUND : STG_E_PATHNOTFOUND;
      candidate = JoinPath(current, *other);
      if (stat(candidate.c_str(), &status) != 0) return ResultOfErrno(errno);
    }
    if (!last && !S_ISDIR(status.st_mode)) return STG_E_PATHNOTFOUND;
    current = std::move(candidate);
  }
  resolved = std::move(current);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Modes, checked as the system's storage layer checks them

constexpr DWORD kAccessBits = 0x3;
constexpr DWORD kShareBits = 0x70;
constexpr DWORD kInvalidAccess = 0x3;

DWORD AccessOf(DWORD mode) { return mode & kAccessBits; }
DWORD ShareOf(DWORD mode) { return mode & kShareBits; }

bool HasOnlyBits(DWORD mode, DWORD flags) {
  return (mode & ~(kAccessBits | kShareBits | flags)) == 0;
}

bool HasValidAccessAndShare(DWORD mode) {
  return AccessOf(mode) != kInvalidAccess && ShareOf(mode) <= STGM_SHARE_DENY_NONE;
}

HRESULT CheckRootMode(DWORD mode) {
  constexpr DWORD kRootFlags =
      STGM_TRANSACTED | STGM_SIMPLE | STGM_PRIORITY | STGM_CONVERT | STGM_DELETEONRELEASE;
  if (!HasOnlyBits(mode, kRootFlags) || !HasValidAccessAndShare(mode)) return STG_E_INVALIDFLAG;
  if ((mode & STGM_TRANSACTED) != 0) return S_OK;
  // Direct mode: readers must keep writers out, writers must be alone.
  const DWORD share = ShareOf(mode);
  const bool allowed = AccessOf(mode) == STGM_READ
                           ? share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE
                           : share == STGM_SHARE_EXCLUSIVE;
  return allowed ? S_OK : STG_E_INVALIDFLAG;
}

bool ChangesTheFile(DWORD mode) {
  return AccessOf(mode) != STGM_READ || (mode & (STGM_CONVERT | STGM_DELETEONRELEASE)) != 0;
}

enum class ElementCall { kOpenStream, kOpenStorage, kCreateStream };

// The mode of an element call on a storage opened for reading, with the
// results measured for each call on the system's storage layer.
HRESULT CheckElementMode(ElementCall call, DWORD mode) {
  constexpr DWORD kElementFlags =
      STGM_TRANSACTED | STGM_SIMPLE | STGM_PRIORITY | STGM_CREATE | STGM_DELETEONRELEASE;
  if (!HasOnlyBits(mode, kElementFlags) || !HasValidAccessAndShare(mode) || ShareOf(mode) == 0)
    return STG_E_INVALIDFLAG;
  const bool exclusive = ShareOf(mode) == STGM_SHARE_EXCLUSIVE;
  if (call == ElementCall::kOpenStorage) {
    if (!exclusive || (mode & (STGM_PRIORITY | STGM_DELETEONRELEASE)) != 0)
      return STG_E_INVALIDFUNCTION;
    return AccessOf(mode) == STGM_READ ? S_OK : STG_E_ACCESSDENIED;
  }
  if (!exclusive) return STG_E_INVALIDFLAG;
  if ((mode & (STGM_TRANSACTED | STGM_DELETEONRELEASE)) != 0) return STG_E_INVALIDFUNCTION;
  if (call == ElementCall::kOpenStream)
    return AccessOf(mode) == STGM_READ ? S_OK : STG_E_INVALIDFLAG;
  return STG_E_ACCESSDENIED;
}

// ---------------------------------------------------------------------------
// Reading

// Non-blocking, so that a FIFO in the way cannot stall the open.
HRESULT OpenForReading(const std::string& path, UniqueFd& descriptor) {
  descriptor = UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return descriptor ? S_OK : ResultOfErrno(errno);
}

// One open storage: the root, which holds the file, or a sub-storage, which
// holds its mark in the storage above it. Each records which of its elements
// are open.
class StorageNode : public std::enable_shared_from_this<StorageNode> {
 public:
  StorageNode(std::shared_ptr<CompoundFile> file, std::shared_ptr<StorageNode> parent, EntryId id,
              const DirectoryEntry& entry, unsigned depth)
      : file_(std::move(file)), parent_(std::move(parent)), id_(id), entry_(entry), depth_(depth) {
    if (parent_) parent_->MarkOpen(id_);
  }
  StorageNode(const StorageNode&) = delete;
  StorageNode& operator=(const StorageNode&) = delete;
  ~StorageNode() {
    if (parent_) parent_->MarkClosed(id_);
  }

  HRESULT OpenElement(ElementCall call, const char16_t* name, DWORD mode, EntryId& id,
                      DirectoryEntry& found) {
    if (name == nullptr) return E_INVALIDARG;
    if (const HRESULT hr = CheckElementMode(call, mode); FAILED(hr)) return hr;
    constexpr std::size_t kMaxNameUnits = 31;
    const std::u16string_view wanted(name);
    // An empty name is looked up like any other: a damaged or foreign file
    // may hold an element called so.
    if (wanted.size() > kMaxNameUnits) return STG_E_FILENOTFOUND;
    if (const HRESULT hr = FindChild(wanted, id, found); FAILED(hr)) return hr;
    const bool storage = call == ElementCall::kOpenStorage;
    if (storage ? !found.IsStorage() : !found.IsStream()) return STG_E_FILENOTFOUND;
    if (IsOpen(id)) return STG_E_ACCESSDENIED;
    if (storage && (depth_ >= kMaxStorageDepth || IsAncestor(id))) return STG_E_DOCFILECORRUPT;
    if (!storage) return file_->CheckStream(found);
    return S_OK;
  }

  std::shared_ptr<StorageNode> Child(EntryId id, const DirectoryEntry& entry) {
    return std::make_shared<StorageNode>(file_, shared_from_this(), id, entry, depth_ + 1);
  }

  HRESULT Enumerate(std::vector<StorageElement>& elements) {
    elements.clear();
    if (const HRESULT hr = List(); FAILED(hr)) return hr;
    elements.reserve(index_->size());
    for (const ChildEntry& child : *index_)
      elements.push_back(
          StorageElement{std::u16string(child.entry.Name()), child.entry.IsStorage()});
    return S_OK;
  }

  HRESULT FindLostLinks(std::vector<LostLink>& lost) {
    lost.clear();
    if (!index_) {
      if (const HRESULT hr = List(); FAILED(hr)) return hr;
    }
    lost = lostLinks_;
    return S_OK;
  }

  CompoundFile& File() const { return *file_; }
  void MarkOpen(EntryId id) { open_.push_back(id); }
  void MarkClosed(EntryId id) { std::erase(open_, id); }

 private:
  bool IsOpen(EntryId id) const { return std::find(open_.begin(), open_.end(), id) != open_.end(); }

  // The elements of the storage, kept as the index of later lookups, and
  // the links its tree holds to no element.
  HRESULT List() {
    std::vector<ChildEntry> children;
    std::vector<LostLink> lost;
    if (const HRESULT hr = file_->ListChildren(entry_, children, &lost); FAILED(hr)) return hr;
    KeepAsIndex(std::move(children));
    lostLinks_ = std::move(lost);
    return S_OK;
  }

  // Callers that list a storage tend to open each of its elements next. A
  // listing in strictly rising order comes from a sound tree, in which a
  // binary search finds what the walk from the top finds, whatever shape the
  // tree has; a tree that is one long chain costs no more than a balanced one.
  // A listing out of order comes from a damaged tree, whose walk from the top
  // can miss what the listing shows: it is kept to be searched one by one.
  void KeepAsIndex(std::vector<ChildEntry> children) {
    const auto rising = [](const ChildEntry& a, const ChildEntry& b) {
      return CompareElementNames(a.entry.Name(), b.entry.Name()) < 0;
    };
    sorted_ = std::adjacent_find(children.begin(), children.end(),
                                 [&](const ChildEntry& a, const ChildEntry& b) {
                                   return !rising(a, b);
                                 }) == children.end();
    index_ = std::move(children);
  }

  HRESULT FindChild(std::u16string_view name, EntryId& id, DirectoryEntry& found) {
    if (!index_) {
      const HRESULT walked = file_->FindChild(entry_, name, id, found);
      if (walked != STG_E_FILENOTFOUND) return walked;
      // Missed by the walk: listed once, so that whatever a listing shows
      // can be opened, and later lookups need no walk.
      if (FAILED(List())) return walked;
    }
    const auto named = [&](const ChildEntry& child) {
      return CompareElementNames(child.entry.Name(), name) == 0;
    };
    std::vector<ChildEntry>::const_iterator at;
    if (sorted_) {
      at = std::lower_bound(index_->begin(), index_->end(), name,
                            [](const ChildEntry& child, std::u16string_view key) {
                              return CompareElementNames(child.entry.Name(), key) < 0;
                            });
      if (at != index_->end() && !named(*at)) at = index_->end();
    } else {
      at = std::find_if(index_->begin(), index_->end(), named);
    }
    if (at == index_->end()) return STG_E_FILENOTFOUND;
    id = at->id;
    found = at->entry;
    return S_OK;
  }

  // A storage that holds one of the storages above it makes a loop.
  bool IsAncestor(EntryId id) const {
    for (const StorageNode* node = this; node != nullptr; node = node->parent_.get())
      if (node->id_ == id) return true;
    return false;
  }

  std::shared_ptr<CompoundFile> file_;
  std::shared_ptr<StorageNode> parent_;  // a sub-storage's; keeps it open
  EntryId id_;
  DirectoryEntry entry_;
  unsigned depth_;
  std::vector<EntryId> open_;                     // the elements open under this storage
  std::optional<std::vector<ChildEntry>> index_;  // once listed
  bool sorted_ = false;                           // the listing rises: binary search
  std::vector<LostLink> lostLinks_;               // what the listing passed by
};

class FileStream final : public StorageStream {
 public:
  FileStream(std::shared_ptr<StorageNode> owner, EntryId id, const DirectoryEntry& entry)
      : owner_(std::move(owner)), id_(id), entry_(entry) {
    owner_->MarkOpen(id_);
  }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() override { owner_->MarkClosed(id_); }

  HRESULT Read(void* buffer, ULONG count, ULONG* delivered) override {
    if (delivered != nullptr) *delivered = 0;
    if (count == 0) return S_OK;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    std::size_t read = 0;
    const HRESULT hr = owner_->File().ReadStream(entry_, cursor_, buffer, count, read);
    if (FAILED(hr)) return hr;
    if (delivered != nullptr) *delivered = static_cast<ULONG>(read);
    return S_OK;
  }

 private:
  std::shared_ptr<StorageNode> owner_;
  EntryId id_;
  DirectoryEntry entry_;
  StreamCursor cursor_ = StreamCursor::AtStartOf(entry_);
};

class FileStorage final : public Storage {
 public:
  explicit FileStorage(std::shared_ptr<StorageNode> node) : node_(std::move(node)) {}

  HRESULT OpenStorage(const char16_t* name, DWORD mode, std::unique_ptr<Storage>& opened) override {
    opened.reset();
    EntryId id = kNoEntry;
    DirectoryEntry entry;
    const HRESULT hr = node_->OpenElement(ElementCall::kOpenStorage, name, mode, id, entry);
    if (FAILED(hr)) return hr;
    opened = std::make_unique<FileStorage>(node_->Child(id, entry));
    return S_OK;
  }

  HRESULT OpenStream(const char16_t* name, DWORD mode,
                     std::unique_ptr<StorageStream>& opened) override {
    opened.reset();
    EntryId id = kNoEntry;
    DirectoryEntry entry;
    const HRESULT hr = node_->OpenElement(ElementCall::kOpenStream, name, mode, id, entry);
    if (FAILED(hr)) return hr;
    opened = std::make_unique<FileStream>(node_, id, entry);
    return S_OK;
  }

  HRESULT CreateStream(const char16_t* name, DWORD mode,
                       std::unique_ptr<StorageStream>& created) override {
    created.reset();
    if (name == nullptr) return STG_E_INVALIDNAME;
    // Storages are open for reading only here, so every valid mode ends in
    // STG_E_ACCESSDENIED.
    return CheckElementMode(ElementCall::kCreateStream, mode);
  }

  HRESULT Enumerate(std::vector<StorageElement>& elements) override {
    return node_->Enumerate(elements);
  }

  HRESULT FindLostLinks(std::vector<LostLink>& lost) override { return node_->FindLostLinks(lost); }

 private:
  std::shared_ptr<StorageNode> node_;
};

// The descriptor, read with pread: no seek position is shared, so several
// threads may read at once.
class DescriptorFile final : public PositionalFile {
 public:
  DescriptorFile(UniqueFd descriptor, std::uint64_t size)
      : descriptor_(std::move(descriptor)), size_(size) {}

  HRESULT Size(std::uint64_t& size) const override {
    size = size_;
    return S_OK;
  }

  HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t count,
                 std::size_t& delivered) const override {
    ssize_t got;
    do {
      got = pread(descriptor_.Get(), buffer, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return STG_E_READFAULT;
    delivered = static_cast<std::size_t>(got);
    return S_OK;
  }

 private:
  UniqueFd descriptor_;
  std::uint64_t size_;  // as opened: files are replaced, not written in place
};

// Only a regular file opens, and only for reading (`mode` is already checked).
HRESULT CheckRootFile(const struct stat& status, DWORD mode) {
  return !S_ISREG(status.st_mode) || ChangesTheFile(mode) ? STG_E_ACCESSDENIED : S_OK;
}

HRESULT OpenReader(UniqueFd descriptor, const struct stat& status,
                   std::shared_ptr<CompoundFile>& file) {
  return CompoundFile::Open(std::make_unique<DescriptorFile>(
                                std::move(descriptor), static_cast<std::uint64_t>(status.st_size)),
                            file);
}

std::unique_ptr<Storage> RootOf(std::shared_ptr<CompoundFile> file) {
  const DirectoryEntry entry = file->Root();
  return std::make_unique<FileStorage>(
      std::make_shared<StorageNode>(std::move(file), nullptr, kRootEntry, entry, 0));
}

// The root of the file open at `descriptor`.
HRESULT OpenRoot(UniqueFd descriptor, DWORD mode, std::unique_ptr<Storage>& root) {
  struct stat status {};
  if (fstat(descriptor.Get(), &status) != 0) return ResultOfErrno(errno);
  if (const HRESULT hr = CheckRootFile(status, mode); FAILED(hr)) return hr;
  std::shared_ptr<CompoundFile> file;
  if (const HRESULT hr = OpenReader(std::move(descriptor), status, file); FAILED(hr)) return hr;
  root = RootOf(std::move(file));
  return S_OK;
}

// The readers of the roots open from descriptors, so that the roots of one
// open file share one reader: what it parses of the file's tables is read
// and held once however many roots are open, and charged once, to the
// account that opened it, until the last of them goes. A reader is shared
// only by roots of the same descriptor, of the same version of the same file
// (replaced files are new versions), charging the same account; the per-root
// state (where each stream is, what each storage holds open) stays in the
// roots.
class SharedReaders {
 public:
  struct Key {
    int descriptor;
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modifiedSeconds;
    long modifiedNanoseconds;
    std::int64_t changedSeconds;
    long changedNanoseconds;
    const TableAccount* account;

    auto operator<=>(const Key&) const = default;
  };

  static Key KeyOf(int descriptor, const struct stat& status) {
    return Key{descriptor,
               status.st_dev,
               status.st_ino,
               status.st_size,
               status.st_mtim.tv_sec,
               status.st_mtim.tv_nsec,
               status.st_ctim.tv_sec,
               status.st_ctim.tv_nsec,
               TableAccountScope::Current().get()};
  }

  std::shared_ptr<CompoundFile> Find(const Key& key) {
    const std::lock_guard hold(lock_);
    const auto found = readers_.find(key);
    return found == readers_.end() ? nullptr : found->second.lock();
  }

  // `opened` kept for the roots to come, unless another thread kept one for
  // the same key first: the reader every root of the key should use.
  std::shared_ptr<CompoundFile> Keep(const Key& key, std::shared_ptr<CompoundFile> opened) {
    const std::lock_guard hold(lock_);
    std::erase_if(readers_, [](const auto& kept) { return kept.second.expired(); });
    std::weak_ptr<CompoundFile>& kept = readers_[key];
    if (std::shared_ptr<CompoundFile> live = kept.lock()) return live;
    kept = opened;
    return opened;
  }

 private:
  std::mutex lock_;
  std::map<Key, std::weak_ptr<CompoundFile>> readers_;
};

SharedReaders& ReadersOfDescriptors() {
  static SharedReaders readers;
  return readers;
}

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
// ---------------------------------------------------------------------------
// Writing

// The file that a builder writes under a temporary name in the target's
// folder. It is created exclusively with a fresh name, so nothing that
// already exists there is written through; Commit renames it onto the
// target, which replaces a link at the target rather than following it.
// Otherwise it is removed.
class PendingFile {
 public:
  static HRESULT Create(const std::string& target, std::unique_ptr<PendingFile>& pending) {
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target.substr(0, slash);
    std::string temporary = JoinPath(folder, ".ambrel-XXXXXX");
    UniqueFd fd(g_mkstemp_full(temporary.data(), O_RDWR | O_CLOEXEC, 0666));
    if (!fd) return errno == ENOENT ? STG_E_PATHNOTFOUND : ResultOfErrno(errno);
    pending = std::make_unique<PendingFile>(target, std::move(temporary), std::move(fd));
    return S_OK;
  }

  PendingFile(std::string target, std::string temporary, UniqueFd descriptor)
      : target_(std::move(target)),
        temporary_(std::move(temporary)),
        descriptor_(std::move(descriptor)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    descriptor_.Reset();
    if (!temporary_.empty()) unlink(temporary_.c_str());
  }

  int Descriptor() const { return descriptor_.Get(); }

  // Closes the file, which reports what writing left unsaid, and renames it.
  HRESULT MoveOntoTarget() {
    if (close(descriptor_.Release()) != 0) return WriteFailure(errno);
    if (rename(temporary_.c_str(), target_.c_str()) != 0) return ResultOfErrno(errno);
    temporary_.clear();
    return S_OK;
  }

  static HRESULT WriteFailure(int error) {
    const HRESULT hr = ResultOfErrno(error);
    return hr == E_FAIL ? STG_E_WRITEFAULT : hr;
  }

 private:
  std::string target_;
  std::string temporary_;
  UniqueFd descriptor_;
};

// The pending file, written at positions.
class PendingFileSink final : public SectorSink {
 public:
  explicit PendingFileSink(const PendingFile& file) : file_(file) {}

  HRESULT WriteAt(std::uint64_t offset, const void* bytes, std::size_t size) override {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    while (size != 0) {
      const ssize_t wrote = pwrite(file_.Descriptor(), at, size, static_cast<off_t>(offset));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return PendingFile::WriteFailure(errno);
      if (wrote == 0) return STG_E_WRITEFAULT;
      at += wrote;
      offset += static_cast<std::uint64_t>(wrote);
      size -= static_cast<std::size_t>(wrote);
    }
    return S_OK;
  }

 private:
  const PendingFile& file_;
};

// What the builders of one file share: the pending file and the writer. It
// goes, and the pending file with it unless committed, with the last builder.
struct OutputFile {
  explicit OutputFile(std::unique_ptr<PendingFile> file)
      : pending(std::move(file)), sink(*pending), writer(sink) {}

  std::unique_ptr<PendingFile> pending;
  PendingFileSink sink;
  CompoundFileWriter writer;
  bool closed = false;  // committed, or tried to be
};

// One storage being written. A sub-storage keeps the storage above it open
// until it is closed itself, which happens when its last reference goes.
class OutputNode : public std::enable_shared_from_this<OutputNode> {
 public:
  explicit OutputNode(std::shared_ptr<OutputFile> file)
      : file_(std::move(file)), storage_(CompoundFileWriter::kRootStorage) {}
  OutputNode(std::shared_ptr<OutputNode> parent, CompoundFileWriter::StorageId storage)
      : parent_(std::move(parent)), file_(parent_->file_), storage_(storage) {
    ++parent_->liveChildren_;
  }
  OutputNode(const OutputNode&) = delete;
  OutputNode& operator=(const OutputNode&) = delete;
  ~OutputNode() {
    if (parent_) --parent_->liveChildren_;
  }

  HRESULT CreateStorage(const char16_t* name, std::unique_ptr<StorageBuilder>& child);

  HRESULT CreateStream(const char16_t* name, std::unique_ptr<StreamBuilder>& stream);

  // For the streams of this storage, while they are open.
  HRESULT AppendToStream(CompoundFileWriter::StreamId stream, const void* bytes, std::size_t size) {
    if (file_->closed) return E_UNEXPECTED;
    return file_->writer.AppendToStream(stream, bytes, size);
  }
  HRESULT EndStream(CompoundFileWriter::StreamId stream) {
    if (file_->closed) return E_UNEXPECTED;
    return file_->writer.EndStream(stream);
  }
  void StreamOpened() { ++liveChildren_; }
  void StreamClosed() { --liveChildren_; }

  HRESULT Commit() {
    if (file_->closed || liveChildren_ != 0) return E_UNEXPECTED;
    file_->closed = true;
    if (const HRESULT hr = file_->writer.Finish(); FAILED(hr)) return hr;
    return file_->pending->MoveOntoTarget();
  }

 private:
  std::shared_ptr<OutputNode> parent_;  // a sub-storage's; released last
  std::shared_ptr<OutputFile> file_;
  CompoundFileWriter::StorageId storage_;
  int liveChildren_ = 0;
};

class OutputStorageBuilder final : public ForwardingBuilder<StorageBuilder, OutputNode> {
 public:
  using ForwardingBuilder::ForwardingBuilder;
};

// One stream being written; it keeps its storage, and so the file, open.
class OutputStreamBuilder final : public StreamBuilder {
 public:
  OutputStreamBuilder(std::shared_ptr<OutputNode> node, CompoundFileWriter::StreamId stream)
      : node_(std::move(node)), stream_(stream) {
    node_->StreamOpened();
  }
  OutputStreamBuilder(const OutputStreamBuilder&) = delete;
  OutputStreamBuilder& operator=(const OutputStreamBuilder&) = delete;
  ~OutputStreamBuilder() override {
    if (!closed_) Close();
  }

  HRESULT Write(const void* bytes, std::size_t size) override {
    if (closed_) return E_UNEXPECTED;
    return node_->AppendToStream(stream_, bytes, size);
  }
  HRESULT Close() override {
    if (closed_) return E_UNEXPECTED;
    closed_ = true;
    node_->StreamClosed();
    return node_->EndStream(stream_);
  }

 private:
  std::shared_ptr<OutputNode> node_;
  CompoundFileWriter::StreamId stream_;
  bool closed_ = false;
};

class OutputStorageFileBuilder final : public ForwardingBuilder<StorageFileBuilder, OutputNode> {
 public:
  using ForwardingBuilder::ForwardingBuilder;
  HRESULT Commit() override { return node_->Commit(); }
};

HRESULT OutputNode::CreateStorage(const char16_t* name, std::unique_ptr<StorageBuilder>& child) {
  child.reset();
  if (file_->closed) return E_UNEXPECTED;
  CompoundFileWriter::StorageId created = 0;
  if (const HRESULT hr = file_->writer.AddStorage(storage_, name, created); FAILED(hr)) return hr;
  child = std::make_unique<OutputStorageBuilder>(
      std::make_shared<OutputNode>(shared_from_this(), created));
  return S_OK;
}

HRESULT OutputNode::CreateStream(const char16_t* name, std::unique_ptr<StreamBuilder>& stream) {
  stream.reset();
  if (file_->closed) return E_UNEXPECTED;
  CompoundFileWriter::StreamId created = 0;
  if (const HRESULT hr = file_->writer.BeginStream(storage_, name, created); FAILED(hr)) return hr;
  stream = std::make_unique<OutputStreamBuilder>(shared_from_this(), created);
  return S_OK;
}

}  // namespace

namespace {

template <typename Char>
HRESULT OpenStorageFileAt(const Char* path, DWORD mode, std::unique_ptr<Storage>& root) {
  root.reset();
  std::string native;
  if (const HRESULT hr = TargetPathOf(path, native); FAILED(hr)) return hr;
  ParsedPath parsed;
  if (const HRESULT hr = ParseFilePath(native, parsed); FAILED(hr)) return hr;
  if (const HRESULT hr = CheckRootMode(mode); FAILED(hr)) return hr;
  std::string resolved;
  if (const HRESULT hr = ResolveFilePath(parsed, resolved); FAILED(hr)) return hr;
  // A file named with a separator after it: the system's answer for a name
  // it cannot take apart.
  if (parsed.trailingSeparator && !IsDirectory(resolved)) return E_FAIL;
  UniqueFd descriptor;
  if (const HRESULT hr = OpenForReading(resolved, descriptor); FAILED(hr)) return hr;
  return OpenRoot(std::move(descriptor), mode, root);
}

}  // namespace

HRESULT OpenStorageFile(const char16_t* path, DWORD mode, std::unique_ptr<Storage>& root) {
  return OpenStorageFileAt(path, mode, root);
}

HRESULT OpenStorageFile(const char* path, DWORD mode, std::unique_ptr<Storage>& root) {
  return OpenStorageFileAt(path, mode, root);
}

HRESULT OpenStorageDescriptor(int descriptor, DWORD mode, std::unique_ptr<Storage>& root) {
  root.reset();
  if (const HRESULT hr = CheckRootMode(mode); FAILED(hr)) return hr;
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return errno == EBADF ? E_INVALIDARG : ResultOfErrno(errno);
  if (const HRESULT hr = CheckRootFile(status, mode); FAILED(hr)) return hr;
  SharedReaders& readers = ReadersOfDescriptors();
  const SharedReaders::Key key = SharedReaders::KeyOf(descriptor, status);
  std::shared_ptr<CompoundFile> file = readers.Find(key);
  if (!file) {
    // A descriptor of our own, so that the caller's stays theirs.
    UniqueFd copy(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (!copy) return errno == EBADF ? E_INVALIDARG : ResultOfErrno(errno);
    if (const HRESULT hr = OpenReader(std::move(copy), status, file); FAILED(hr)) return hr;
    file = readers.Keep(key, std::move(file));
  }
  root = RootOf(std::move(file));
  return S_OK;
}

namespace {

// `path` opened for reading when it is a regular file; else an invalid
// descriptor, and the storage is opened by name, which says what is wrong.
UniqueFd OpenRegularFile(const fs::path& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!file || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return file;
}

}  // namespace

HRESULT OpenStorageFileForReader(const fs::path& path, DWORD mode, UniqueFd& file,
                                 std::unique_ptr<Storage>& root) {
  file = OpenRegularFile(path);
  return file ? OpenStorageDescriptor(file.Get(), mode, root)
              : OpenStorageFile(Utf16OfPath(path).c_str(), mode, root);
}

bool ExclusiveOpenShutsOthersOut() { return false; }

HRESULT CreateStorageFile(const char16_t* path, std::unique_ptr<StorageFileBuilder>& root) {
  root.reset();
  std::string target;
  if (const HRESULT hr = TargetPathOf(path, target); FAILED(hr)) return hr;
  if (IsDirectory(target)) return STG_E_ACCESSDENIED;
  std::unique_ptr<PendingFile> pending;
  if (const HRESULT hr = PendingFile::Create(target, pending); FAILED(hr)) return hr;
  root = std::make_unique<OutputStorageFileBuilder>(
      std::make_shared<OutputNode>(std::make_shared<OutputFile>(std::move(pending))));
  return S_OK;
}

}  // namespace platform
