#include "tools/ambrel/serve/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_tree.h"
#include "tools/ambrel/serve/pages.h"

namespace {

// A FIFO put where a file was has no writer to wait for: it opens at once,
// and is then refused as not a regular file.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Links followed, at most, on the way to one file.
constexpr int kMostLinks = 40;

// Kernels before 5.6 (or a filter that forbids the call) have no openat2:
// then every open walks.
std::atomic<bool> kernelOpensBeneath{true};

// Folders on the way are held open for their descriptor alone: only search
// permission is needed, as the kernel's own walk needs.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The names of `path`, without the empty ones and ".", which name nothing.
std::vector<std::string> NamesOf(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return names;
}

void PushFrontNames(std::deque<std::string>& pending, std::string_view path) {
  const std::vector<std::string> names = NamesOf(path);
  pending.insert(pending.begin(), names.begin(), names.end());
}

std::string JoinedNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined.push_back('/');
    joined += name;
  }
  return joined;
}

// `names` below `root`, one '/' between each.
std::filesystem::path Below(const std::filesystem::path& root, std::string_view names) {
  if (names.empty()) return root;
  std::string path = root.native();
  if (!path.ends_with('/')) path.push_back('/');
  path += names;
  return path;
}

// `path` relative to `root`, when it is `root` or below it.
std::optional<std::string> RelativeTo(std::string_view root, std::string_view path) {
  if (!path.starts_with(root)) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && path.front() != '/' && !root.ends_with('/')) return std::nullopt;
  const std::size_t start = path.find_first_not_of('/');
  return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
}

// Names the server answers itself at the top of its paths: no folder takes
// one.
constexpr std::string_view kOwnNames[] = {"search", "suggest", "random"};

// A folder's short name, from its last name: letters, digits, '-' and '_'
// (a '.' could read as a package's extension, and the name is one segment
// of every address), made unique among `taken` with a number.
std::string UniqueName(const std::filesystem::path& realRoot,
                       const std::vector<std::string>& taken) {
  std::string base;
  for (const char c : realRoot.filename().string()) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (kept) {
      base.push_back(c);
    } else if (!base.empty() && base.back() != '-') {
      base.push_back('-');
    }
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.empty()) base = "folder";
  const auto isTaken = [&](const std::string& name) {
    return std::find(taken.begin(), taken.end(), name) != taken.end() ||
           std::find(std::begin(kOwnNames), std::end(kOwnNames), name) != std::end(kOwnNames);
  };
  std::string name = base;
  for (int number = 2; isTaken(name); ++number) name = base + "-" + std::to_string(number);
  return name;
}

platform::UniqueFd OpenFolder(const std::filesystem::path& realRoot) {
  return platform::UniqueFd(open(realRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

struct ServedRoot::Held {
  std::string name;
  std::filesystem::path realPath;
  platform::UniqueFd descriptor;
};

ServedRoot::ServedRoot(std::filesystem::path realRoot, Resolution resolution)
    : named_(false), resolution_(resolution) {
  platform::UniqueFd descriptor = OpenFolder(realRoot);
  if (!descriptor) openError_ = errno;
  folders_.push_back(
      std::make_unique<const Held>(Held{"", std::move(realRoot), std::move(descriptor)}));
}

ServedRoot::ServedRoot(const std::vector<std::filesystem::path>& realRoots, Resolution resolution)
    : named_(true), resolution_(resolution) {
  for (const std::filesystem::path& realRoot : realRoots) {
    if (!Add(realRoot) && openError_ == 0) openError_ = errno != 0 ? errno : ENOENT;
  }
}

ServedRoot::~ServedRoot() = default;

const std::filesystem::path& ServedRoot::RealPath() const {
  static const std::filesystem::path kNone;
  const std::shared_lock hold(mutex_);
  return folders_.empty() ? kNone : folders_.front()->realPath;
}

std::vector<ServedRoot::Folder> ServedRoot::Folders() const {
  const std::shared_lock hold(mutex_);
  std::vector<Folder> folders;
  for (const auto& held : folders_) folders.push_back({held->name, held->realPath});
  return folders;
}

std::optional<std::string> ServedRoot::Add(const std::filesystem::path& realRoot) {
  if (!named_) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::unique_lock hold(mutex_);
  std::vector<std::string> taken;
  for (const auto& held : folders_) {
    if (held->realPath == realRoot) return held->name;
    taken.push_back(held->name);
  }
  platform::UniqueFd descriptor = OpenFolder(realRoot);
  if (!descriptor) return std::nullopt;
  std::string name = UniqueName(realRoot, taken);
  folders_.push_back(std::make_unique<const Held>(Held{name, realRoot, std::move(descriptor)}));
  return name;
}

const ServedRoot::Held* ServedRoot::Named(std::string_view name) const {
  const std::shared_lock hold(mutex_);
  for (const auto& held : folders_) {
    if (held->name == name) return held.get();
  }
  return nullptr;
}

std::optional<ServedRoot::SplitPath> ServedRoot::Split(std::string_view decodedPath) const {
  if (!named_) {
    const Held* only = Named("");
    if (only == nullptr) return std::nullopt;
    return SplitPath{{only->name, only->realPath}, std::string(decodedPath)};
  }
  if (!decodedPath.starts_with('/')) return std::nullopt;
  const std::size_t end = decodedPath.find('/', 1);
  const Held* held = Named(decodedPath.substr(1, end == std::string_view::npos ? end : end - 1));
  if (held == nullptr) return std::nullopt;
  return SplitPath{
      {held->name, held->realPath},
      end == std::string_view::npos ? std::string() : std::string(decodedPath.substr(end))};
}

const ServedRoot::Held* ServedRoot::HolderOf(std::string_view path) const {
  const std::shared_lock hold(mutex_);
  const Held* deepest = nullptr;
  for (const auto& held : folders_) {
    if (!RelativeTo(held->realPath.native(), path)) continue;
    if (deepest == nullptr || held->realPath.native().size() > deepest->realPath.native().size()) {
      deepest = held.get();
    }
  }
  return deepest;
}

std::optional<std::string> ServedRoot::RequestNameOf(const std::filesystem::path& realPath) const {
  const Held* held = HolderOf(realPath.native());
  if (held == nullptr) return std::nullopt;
  const std::optional<std::string> relative =
      RelativeTo(held->realPath.native(), realPath.native());
  if (!named_ || relative->empty()) return named_ ? held->name : *relative;
  return held->name + "/" + *relative;
}

std::filesystem::path ServedRoot::Joined(std::string_view requestName) const {
  const std::optional<SplitPath> split = Split("/" + std::string(requestName));
  if (!split) return {};
  return std::filesystem::path(split->folder.realPath.native() + split->rest);
}

std::vector<std::string> ServedRoot::ListPackages(int maxDepth, std::size_t maxCount) const {
  std::vector<std::string> all;
  for (const Folder& folder : Folders()) {
    if (all.size() >= maxCount) break;
    for (std::string& relative : ::ListPackages(folder.realPath, maxDepth, maxCount - all.size())) {
      all.push_back(named_ ? folder.name + "/" + relative : std::move(relative));
    }
  }
  return all;
}

platform::UniqueFd ServedRoot::OpenFile(std::string_view path) const {
  std::optional<OpenedFile> opened = OpenWithVersion(path);
  return opened ? std::move(opened->descriptor) : platform::UniqueFd();
}

std::optional<FileVersion> ServedRoot::VersionOf(std::string_view path) const {
  const std::optional<OpenedFile> opened = OpenWithVersion(path);
  if (!opened) return std::nullopt;
  return opened->version;
}

// One status call both refuses what is not a regular file and names the
// version.
std::optional<ServedRoot::OpenedFile> ServedRoot::OpenWithVersion(std::string_view path) const {
  platform::UniqueFd file = OpenBeneath(path);
  if (!file) return std::nullopt;
  filesOpened_.fetch_add(1, std::memory_order_relaxed);
  struct stat status {};
  if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    errno = ENOENT;
    return std::nullopt;
  }
  return OpenedFile{std::move(file), platform::IdentityOfStatus(status)};
}

platform::UniqueFd ServedRoot::OpenBeneath(std::string_view path) const {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const Held* root = HolderOf(slashed);
  if (root == nullptr || !root->descriptor) return platform::UniqueFd();
  const std::optional<std::string> relative = RelativeTo(root->realPath.native(), slashed);
  if (!relative || relative->empty()) return platform::UniqueFd();
  if (resolution_ == Resolution::kKernelWhereAble &&
      kernelOpensBeneath.load(std::memory_order_relaxed)) {
    platform::UniqueFd file = OpenByKernel(*root, *relative);
    // The kernel refuses an absolute link even when it leads inside: such a
    // path, and only such, is walked.
    if (file || (errno != EXDEV && errno != ENOSYS && errno != EPERM)) return file;
    if (errno != EXDEV) kernelOpensBeneath.store(false, std::memory_order_relaxed);
  }
  return std::move(Walk(*root, *relative, WalkGoal::kOpen).file);
}

platform::UniqueFd ServedRoot::OpenByKernel(const Held& root, const std::string& relative) const {
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return platform::UniqueFd(static_cast<int>(
      syscall(SYS_openat2, root.descriptor.Get(), relative.c_str(), &how, sizeof how)));
}

std::optional<ServedRoot::Located> ServedRoot::Locate(std::string_view folderName,
                                                      std::string_view relative) const {
  const Held* held = Named(folderName);
  if (held == nullptr || !held->descriptor) return std::nullopt;
  const std::string names = JoinedNames(NamesOf(relative));
  if (names.empty()) return Located{held->realPath, std::nullopt};
  // Looked at before it is walked: a name changed after this call shows
  // another identity to the next request, which walks it again.
  struct stat status {};
  std::optional<FileVersion> identity;
  if (fstatat(held->descriptor.Get(), names.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    identity = platform::IdentityOfStatus(status);
  }
  std::optional<FileVersion> version;
  if (identity && S_ISREG(status.st_mode)) version = identity;
  const std::string key = std::string(folderName) + '/' + names;
  if (identity) {
    if (std::optional<std::filesystem::path> kept = KeptRealPath(key, *identity)) {
      return Located{std::move(*kept), version};
    }
  }
  const std::optional<std::string> real = Walk(*held, names, WalkGoal::kResolve).names;
  if (!real) return std::nullopt;
  Located located{Below(held->realPath, *real), version};
  // A name that is not there yet is walked each time: nothing of it is kept.
  if (identity) {
    const std::unique_lock hold(resolvedMutex_);
    resolved_.Put(key, Resolved{*identity, located.realPath});
  }
  return located;
}

std::optional<std::filesystem::path> ServedRoot::KeptRealPath(const std::string& key,
                                                              const FileVersion& identity) const {
  const std::shared_lock hold(resolvedMutex_);
  const Resolved* kept = resolved_.Peek(key);
  if (kept == nullptr || kept->nameIdentity != identity) return std::nullopt;
  return kept->realPath;
}

// One name at a time from the root, none followed by the system: a link is
// read and its target walked in its place, with the folders on the way held
// open, so ".." steps back to a folder already reached and never above the
// root. Resolving looks at the last name without opening it; a name missing
// on the way ends the walk with the rest of the names as they were asked.
ServedRoot::Walked ServedRoot::Walk(const Held& root, std::string_view relative,
                                    WalkGoal goal) const {
  const bool resolving = goal == WalkGoal::kResolve;
  std::vector<platform::UniqueFd> folders;
  std::vector<std::string> names;
  std::deque<std::string> pending;
  PushFrontNames(pending, relative);
  // The names walked, then the rest unwalked: what a missing file's path is.
  const auto missing = [&](std::string name) -> Walked {
    if (!resolving) return {};
    names.push_back(std::move(name));
    for (std::string& rest : pending) {
      if (rest == "..") return {};
      names.push_back(std::move(rest));
    }
    return {platform::UniqueFd(), JoinedNames(names)};
  };
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (folders.empty()) return {};
      folders.pop_back();
      names.pop_back();
      continue;
    }
    const int at = folders.empty() ? root.descriptor.Get() : folders.back().Get();
    const bool last = pending.empty();
    if (last && resolving) {
      struct stat status {};
      if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? missing(std::move(name)) : Walked{};
      }
      if (!S_ISLNK(status.st_mode)) {
        names.push_back(std::move(name));
        return {platform::UniqueFd(), JoinedNames(names)};
      }
    } else {
      platform::UniqueFd next(
          openat(at, name.c_str(), (last ? kFileFlags : kFolderFlags) | O_NOFOLLOW));
      if (next) {
        if (last) return {std::move(next), std::nullopt};
        folders.push_back(std::move(next));
        names.push_back(std::move(name));
        continue;
      }
      if (errno == ENOENT) return missing(std::move(name));
      if (errno != ELOOP && errno != ENOTDIR) return {};
    }
    char target[PATH_MAX];
    const ssize_t length = readlinkat(at, name.c_str(), target, sizeof target);
    // Not a link: a file where a folder was asked for, which holds nothing.
    if (length < 0 && errno == EINVAL) return missing(std::move(name));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > kMostLinks) {
      return {};
    }
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
      const std::optional<std::string> inside = RelativeTo(root.realPath.native(), text);
      if (!inside) return {};
      folders.clear();
      names.clear();
      PushFrontNames(pending, *inside);
    } else {
      PushFrontNames(pending, text);
    }
  }
  // The path named a folder: no file opens, and its real path is that of the
  // folder.
  if (!resolving) return {};
  return {platform::UniqueFd(), JoinedNames(names)};
}
