// The served folders, each held open by a descriptor. Every file a request
// reads is opened beneath the descriptor of the folder that holds it, in one
// step with the check that it is inside, so that a name swapped for a link to
// elsewhere between a check and an open can never lead outside.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique.h"
#include "tools/ambrel/serve/bounded_lru.h"
#include "tools/ambrel/serve/packages.h"

class ServedRoot {
 public:
  // How names are resolved: by the kernel in one call (openat2, confined
  // beneath the root) where it can, or always one name at a time. Both give
  // the same answers; walking is what kernels without openat2 get.
  enum class Resolution { kKernelWhereAble, kWalkAlways };

  // One folder, served at the top of request paths. `realRoot` is the
  // folder's real path; IsOpen() tells whether it opened.
  explicit ServedRoot(std::filesystem::path realRoot,
                      Resolution resolution = Resolution::kKernelWhereAble);
  // Named folders: each under a short name of its own, the first segment of
  // its request paths, so that the same file name in two folders stays two
  // addresses. More may be added while serving (Add).
  explicit ServedRoot(const std::vector<std::filesystem::path>& realRoots,
                      Resolution resolution = Resolution::kKernelWhereAble);
  ~ServedRoot();

  // Whether every folder given at construction opened.
  bool IsOpen() const { return openError_ == 0; }
  // The errno of the open that failed; 0 when all opened.
  int OpenError() const { return openError_; }
  // The first folder's real path (empty when named folders are none yet).
  const std::filesystem::path& RealPath() const;
  bool IsNamed() const { return named_; }

  struct Folder {
    std::string name;  // "" for the one folder of unnamed serving
    std::filesystem::path realPath;
  };
  std::vector<Folder> Folders() const;
  // Serves one more named folder (its real path): the name it is served
  // under, that of the same folder when it is served already; nothing, with
  // errno set, when it cannot be opened or the folders are not named.
  std::optional<std::string> Add(const std::filesystem::path& realRoot);
  // A request path, split: the folder its first segment names (or the one
  // folder) and the rest from its '/' on ("" when nothing follows the
  // name). Nothing when no folder has that name.
  struct SplitPath {
    Folder folder;
    std::string rest;
  };
  std::optional<SplitPath> Split(std::string_view decodedPath) const;
  // The request path below the folders ("name/relative", or "relative"
  // unnamed) of `realPath`, a real path inside a served folder (the deepest
  // that holds it); nothing when none does.
  std::optional<std::string> RequestNameOf(const std::filesystem::path& realPath) const;
  // The real path a request name ("name/relative") joins to; empty when no
  // folder has that name.
  std::filesystem::path Joined(std::string_view requestName) const;
  // What the file part of a request path names in the folder `folderName`
  // (`relative`: below the folder, '/' between names): its real path, and
  // the version that the name shows now when it names a regular file itself
  // (no link in its last name). The real path is walked beneath the
  // folder's descriptor once and kept under the identity the name showed
  // then; while one status call beneath the descriptor shows that identity,
  // the kept path answers. A file missing keeps the rest of its names as
  // they were asked. Nothing when the name leads outside the folder (a link
  // out, ".." above it, too many links) or no folder has that name.
  //
  // The version's status call follows links on the way to the last name:
  // it is fit to find what was kept of the file (a version read beneath the
  // root is equal only to that same file's), never to tell anything of the
  // file by itself.
  struct Located {
    std::filesystem::path realPath;
    std::optional<FileVersion> version;
  };
  std::optional<Located> Locate(std::string_view folderName, std::string_view relative) const;
  // The packages of every folder (see ListPackages), as request names.
  std::vector<std::string> ListPackages(int maxDepth, std::size_t maxCount) const;

  // The regular file that `path` (absolute, below the real path; '/' or '\'
  // between names) names, opened for reading without blocking; an invalid
  // descriptor when it is not there, not a regular file (a FIFO, a socket, a
  // device, a folder), or reached only through something outside. Symbolic
  // links are followed while they stay inside: relative ones, and absolute
  // ones into the real path.
  platform::UniqueFd OpenFile(std::string_view path) const;
  std::optional<FileVersion> VersionOf(std::string_view path) const;
  // The same file with the version that its one status call gave.
  struct OpenedFile {
    platform::UniqueFd descriptor;
    FileVersion version;
  };
  std::optional<OpenedFile> OpenWithVersion(std::string_view path) const;

  // How many files were opened beneath the root so far, whether or not
  // they turned out regular: what tells a request that opens its package
  // more than once.
  std::uint64_t FilesOpened() const { return filesOpened_.load(std::memory_order_relaxed); }

 private:
  struct Held;

  // The folder whose descriptor opens `path`: the deepest that holds it.
  const Held* HolderOf(std::string_view path) const;
  const Held* Named(std::string_view name) const;
  platform::UniqueFd OpenBeneath(std::string_view path) const;
  platform::UniqueFd OpenByKernel(const Held& root, const std::string& relative) const;
  // One name at a time from the root's descriptor: to open the file, or to
  // find its real path below the root.
  enum class WalkGoal { kOpen, kResolve };
  struct Walked {
    platform::UniqueFd file;  // kOpen: what opened
    // kResolve: the names from the root to the file ("" for the root
    // itself); nothing when the way leads outside.
    std::optional<std::string> names;
  };
  Walked Walk(const Held& root, std::string_view relative, WalkGoal goal) const;

  // A name's real path, kept under the identity the name showed when it was
  // walked.
  struct Resolved {
    FileVersion nameIdentity;
    std::filesystem::path realPath;
  };
  // The real path kept under `key` while its name shows `identity`.
  std::optional<std::filesystem::path> KeptRealPath(const std::string& key,
                                                    const FileVersion& identity) const;

  const bool named_;
  const Resolution resolution_;
  mutable std::shared_mutex mutex_;
  // Never removed, and each in place, while the server runs.
  std::vector<std::unique_ptr<const Held>> folders_;
  int openError_ = 0;
  mutable std::atomic<std::uint64_t> filesOpened_{0};
  // Under "folder name/relative name". Looked at without counting the use,
  // so that every request reads it under a shared lock; names asked for
  // beyond the bound push out the oldest, which are walked again.
  static constexpr std::size_t kResolvedNames = 4096;
  mutable std::shared_mutex resolvedMutex_;
  mutable BoundedLru<std::string, Resolved> resolved_{kResolvedNames};
};
