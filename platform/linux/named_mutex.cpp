// A named lock made of two layers. Between processes: flock on a lock file in
// a folder of the user's own, so that the kernel frees the lock when a holder
// dies. Between the threads of this process, which all share one open lock
// file (flock would let each of them through): an entry per lock file with its
// holding thread and recursion count, the file lock taken at the first level
// and dropped at the last.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/ascii.h"
#include "platform/unique.h"

namespace platform {
namespace {

template <typename Call>
int RetryOnInterrupt(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// The lock file's name comes from a hash of the mutex name, so that no text of
// the caller's ever becomes part of a path.
std::string LockFileName(std::string_view mutexName) {
  std::uint64_t hash = 0xCBF29CE484222325u;  // 64-bit FNV-1a
  for (unsigned char c : mutexName) {
    hash ^= c;
    hash *= 0x100000001B3u;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string name(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) name[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
  return name + ".lock";
}

// XDG_RUNTIME_DIR when it names a folder of ours that we can write to.
std::optional<std::string> RuntimeFolder() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || folder[0] != '/') return std::nullopt;
  struct stat info;
  if (stat(folder, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      access(folder, W_OK | X_OK) != 0) {
    return std::nullopt;
  }
  return std::string(folder);
}

std::string LockFolderPath() {
  if (const std::optional<std::string> runtime = RuntimeFolder()) return *runtime + "/ambrel-locks";
  return "/tmp/ambrel-locks-" + std::to_string(geteuid());
}

// Only a real folder (not a link to one) that is ours and closed to everyone
// else may hold lock files: anyone who could put a file or a link there could
// hold our locks or send our lock files elsewhere.
bool IsPrivateFolder(int folder) {
  struct stat info;
  return fstat(folder, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// The folder is checked through the descriptor that later calls go through,
// so it cannot be swapped between the check and the use.
UniqueFd OpenLockFolder(const std::string& path) {
  if (mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) return UniqueFd{};
  UniqueFd folder{RetryOnInterrupt(
      [&] { return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); })};
  if (!folder || !IsPrivateFolder(folder.Get())) return UniqueFd{};
  return folder;
}

UniqueFd OpenLockFile(int folder, const std::string& fileName) {
  return UniqueFd{RetryOnInterrupt([&] {
    return openat(folder, fileName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  S_IRUSR | S_IWUSR);
  })};
}

bool FileLock(int file, int operation) {
  return RetryOnInterrupt([&] { return flock(file, operation); }) == 0;
}

// What every NamedMutex of this process on one lock file shares.
struct Entry {
  Entry(std::string key, UniqueFd file) : key(std::move(key)), file(std::move(file)) {}

  const std::string key;
  const UniqueFd file;
  // A child made by fork inherits the table but not its threads; it opens the
  // lock files afresh so that its locks are its own.
  const pid_t process = getpid();

  std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  unsigned depth = 0;
  bool fileLocked = false;
};

// Keeps the lock files of the packages used lately open, so that a request
// for a package opened before costs no system call to find its lock; idle
// entries beyond a few are closed.
class EntryTable {
 public:
  std::shared_ptr<Entry> Open(std::string_view mutexName) {
    const std::string folderPath = LockFolderPath();
    const std::string fileName = LockFileName(mutexName);
    std::string key = folderPath + '/' + fileName;
    const std::lock_guard hold(mutex_);
    std::shared_ptr<Entry>& slot = entries_[key];
    if (slot && slot->process == getpid()) return slot;
    const UniqueFd folder = OpenLockFolder(folderPath);
    UniqueFd file = folder ? OpenLockFile(folder.Get(), fileName) : UniqueFd{};
    if (!file) {
      entries_.erase(key);
      return nullptr;
    }
    slot = std::make_shared<Entry>(std::move(key), std::move(file));
    std::shared_ptr<Entry> entry = slot;
    CloseIdleEntriesBeyondLimit();
    return entry;
  }

  void Release(std::shared_ptr<Entry>& entry) {
    const std::lock_guard hold(mutex_);
    entry.reset();
    CloseIdleEntriesBeyondLimit();
  }

 private:
  static constexpr std::size_t kKeptEntries = 32;

  // An entry that only the table holds is idle: no NamedMutex uses it.
  void CloseIdleEntriesBeyondLimit() {
    for (auto it = entries_.begin(); entries_.size() > kKeptEntries && it != entries_.end();) {
      it = it->second.use_count() == 1 ? entries_.erase(it) : std::next(it);
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

EntryTable& Entries() {
  static EntryTable table;
  return table;
}

}  // namespace

// The path is taken as it is given: natively an open shuts no one out, so
// the tool's readers take no lock that a relative spelling would have to meet.
std::string FileLockName(std::string_view path) {
  std::string name(path);
  for (char& c : name) {
    c = AsciiUpper(c);
    if (c == '\\') c = '/';
  }
  return name;
}

struct NamedMutex::State {
  std::shared_ptr<Entry> entry;

  ~State() {
    if (entry) Entries().Release(entry);
  }
};

NamedMutex::NamedMutex(const char* name) : state_(std::make_unique<State>()) {
  if (name != nullptr) state_->entry = Entries().Open(name);
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::IsValid() const { return state_->entry != nullptr; }

void NamedMutex::Lock() {
  Entry* entry = state_->entry.get();
  if (entry == nullptr) return;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock hold(entry->guard);
  if (entry->depth > 0 && entry->owner == self) {
    ++entry->depth;
    return;
  }
  entry->released.wait(hold, [entry] { return entry->depth == 0; });
  entry->owner = self;
  entry->depth = 1;
  // The wait for other processes runs without the guard; the threads of this
  // process see the lock taken and wait on `released` meanwhile. Should flock
  // fail, the lock still orders this process's threads.
  hold.unlock();
  const bool fileLocked = FileLock(entry->file.Get(), LOCK_EX);
  hold.lock();
  entry->fileLocked = fileLocked;
}

void NamedMutex::Unlock() {
  Entry* entry = state_->entry.get();
  if (entry == nullptr) return;
  std::unique_lock hold(entry->guard);
  if (entry->depth == 0 || entry->owner != std::this_thread::get_id()) return;
  if (--entry->depth > 0) return;
  // The file lock goes before the next thread may take it: flock on the one
  // open lock file would grant it to that thread and the unlock here would
  // then take it away again.
  if (entry->fileLocked) FileLock(entry->file.Get(), LOCK_UN);
  entry->fileLocked = false;
  entry->owner = std::thread::id{};
  hold.unlock();
  entry->released.notify_one();
}

}  // namespace platform
