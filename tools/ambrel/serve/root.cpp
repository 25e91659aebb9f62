#include "tools/ambrel/serve/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace {

// A FIFO put where a file was has no writer to wait for: it opens at once,
// and is then refused as not a regular file.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// Links followed, at most, on the way to one file.
constexpr int kMostLinks = 40;

// Kernels before 5.6 (or a filter that forbids the call) have no openat2:
// then every open walks.
std::atomic<bool> kernelOpensBeneath{true};

void PushFrontNames(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    names.emplace_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

}  // namespace

ServedRoot::ServedRoot(std::filesystem::path realRoot, Resolution resolution)
    : realRoot_(std::move(realRoot)),
      resolution_(resolution),
      root_(open(realRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      openError_(root_ ? 0 : errno) {}

std::optional<std::string> ServedRoot::RelativeToRoot(std::string_view path) const {
  const std::string_view root = realRoot_.native();
  if (!path.starts_with(root)) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  const std::size_t start = path.find_first_not_of('/');
  return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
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
  const std::optional<std::string> relative = RelativeToRoot(slashed);
  if (!root_ || !relative || relative->empty()) return platform::UniqueFd();
  if (resolution_ == Resolution::kKernelWhereAble &&
      kernelOpensBeneath.load(std::memory_order_relaxed)) {
    platform::UniqueFd file = OpenByKernel(*relative);
    // The kernel refuses an absolute link even when it leads inside: such a
    // path, and only such, is walked.
    if (file || (errno != EXDEV && errno != ENOSYS && errno != EPERM)) return file;
    if (errno != EXDEV) kernelOpensBeneath.store(false, std::memory_order_relaxed);
  }
  return OpenByWalking(*relative);
}

platform::UniqueFd ServedRoot::OpenByKernel(const std::string& relative) const {
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return platform::UniqueFd(
      static_cast<int>(syscall(SYS_openat2, root_.Get(), relative.c_str(), &how, sizeof how)));
}

// One name at a time from the root, none followed by the system: a link is
// read and its target walked in its place, with the folders on the way held
// open, so ".." steps back to a folder already reached and never above the
// root.
platform::UniqueFd ServedRoot::OpenByWalking(const std::string& relative) const {
  std::vector<platform::UniqueFd> folders;
  std::deque<std::string> pending;
  PushFrontNames(pending, relative);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (folders.empty()) return platform::UniqueFd();
      folders.pop_back();
      continue;
    }
    const int at = folders.empty() ? root_.Get() : folders.back().Get();
    const bool last = pending.empty();
    platform::UniqueFd next(openat(
        at, name.c_str(), (last ? kFileFlags : O_RDONLY | O_DIRECTORY | O_CLOEXEC) | O_NOFOLLOW));
    if (next) {
      if (last) return next;
      folders.push_back(std::move(next));
      continue;
    }
    if (errno != ELOOP && errno != ENOTDIR) return platform::UniqueFd();
    char target[PATH_MAX];
    const ssize_t length = readlinkat(at, name.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > kMostLinks) {
      return platform::UniqueFd();
    }
    const std::string_view text(target, static_cast<std::size_t>(length));
    if (text.front() == '/') {
      const std::optional<std::string> inside = RelativeToRoot(text);
      if (!inside) return platform::UniqueFd();
      folders.clear();
      PushFrontNames(pending, *inside);
    } else {
      PushFrontNames(pending, text);
    }
  }
  return platform::UniqueFd();  // the path named a folder
}
