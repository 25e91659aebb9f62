// The served folder, held open by a descriptor. Every file a request reads is
// opened beneath that descriptor, in one step with the check that it is
// inside, so that a name swapped for a link to elsewhere between a check and
// an open can never lead outside.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/unique.h"
#include "tools/ambrel/serve/packages.h"

class ServedRoot {
 public:
  // How names are resolved: by the kernel in one call (openat2, confined
  // beneath the root) where it can, or always one name at a time. Both give
  // the same answers; walking is what kernels without openat2 get.
  enum class Resolution { kKernelWhereAble, kWalkAlways };

  // `realRoot` is the folder's real path; IsOpen() tells whether it opened.
  explicit ServedRoot(std::filesystem::path realRoot,
                      Resolution resolution = Resolution::kKernelWhereAble);

  bool IsOpen() const { return static_cast<bool>(root_); }
  // The errno of the open that failed; 0 when it opened.
  int OpenError() const { return openError_; }
  const std::filesystem::path& RealPath() const { return realRoot_; }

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
  platform::UniqueFd OpenBeneath(std::string_view path) const;
  platform::UniqueFd OpenByKernel(const std::string& relative) const;
  platform::UniqueFd OpenByWalking(const std::string& relative) const;
  // `target` of a link as a path relative to the root, when it is absolute
  // and inside.
  std::optional<std::string> RelativeToRoot(std::string_view target) const;

  const std::filesystem::path realRoot_;
  const Resolution resolution_;
  platform::UniqueFd root_;
  const int openError_;
  mutable std::atomic<std::uint64_t> filesOpened_{0};
};
