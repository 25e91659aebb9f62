// Built indexes kept between runs, one folder per package, named by the
// package's identity (device, inode, size, modification time): a package
// that changes gets a new index, and the old one is removed. An index is
// built in a temporary folder and renamed into place, so a crash leaves no
// half index under the final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_tree.h"
#include "search/search_index.h"

namespace search {

// A package file and its version: an index is kept for one version.
using PackageIdentity = platform::FileIdentity;

// $XDG_CACHE_HOME/ambrel when that is an absolute path, else
// $HOME/.cache/ambrel; empty when neither can be found.
std::filesystem::path DefaultCacheFolder();

class IndexCache {
 public:
  // The indexes hold the words of the user's packages, so the folder is the
  // user's alone: made for the user alone (with whichever of its parents are
  // missing) when it is not there; an existing one that is no folder, is a
  // symbolic link, belongs to another user or can be written by others is
  // not used, and one of the user's that others can only read is closed to
  // them. A cache whose folder is not used builds every index in memory, for
  // this run alone, and Refusal says why.
  // Its indexes hold the plain-text files `textPages` says; the indexes of
  // each choice are kept apart. Past `mostBytes` in all, the indexes used
  // longest ago are removed when one is built; so are the build folders of
  // runs that were killed.
  explicit IndexCache(std::filesystem::path folder,
                      TextPages textPages = TextPages::kUnlessBesideHtml,
                      std::uintmax_t mostBytes = kDefaultMostBytes);

  static constexpr std::uintmax_t kDefaultMostBytes = std::uintmax_t{1} << 30;

  // Why the folder is not used, naming it; empty when it is.
  const std::string& Refusal() const { return refusal_; }

  // Fills a new index with the package's pages; false, with `error`, when
  // the package cannot be read.
  using Fill = std::function<bool(IndexBuilder& builder, std::string& error)>;

  // The package's index: the cached one, or else one of up to `shards`
  // shards (see IndexBuilder) built by `fill` and kept (or only held in
  // memory when the folder is refused). Null, with `error`, when neither
  // works.
  std::unique_ptr<SearchIndex> Open(const PackageIdentity& identity, std::size_t shards,
                                    const Fill& fill, std::string& error) const;

  // An index built by `fill` in memory only, never kept nor looked for in
  // the folder (none of the words of a package with a password reach the
  // disk), of the plain-text files this cache's indexes hold: what Open
  // builds when the folder is refused. Null, with `error`, when `fill` fails.
  std::unique_ptr<SearchIndex> BuildInMemory(std::size_t shards, const Fill& fill,
                                             std::string& error) const;

  // The package's index when one is kept, never building one; null when
  // none is (or the folder is refused).
  std::unique_ptr<SearchIndex> OpenKept(const PackageIdentity& identity) const;

  // The folder that holds (or would hold) the index of `identity`.
  std::filesystem::path EntryOf(const PackageIdentity& identity) const;

 private:
  std::unique_ptr<SearchIndex> Build(const PackageIdentity& identity, std::size_t shards,
                                     const Fill& fill, std::string& error) const;
  void RemoveOlderEntries(const PackageIdentity& identity) const;

  std::string EntryPrefix() const;
  static void MarkUsed(const std::filesystem::path& entry);
  void RemoveAbandonedBuilds() const;
  void KeepWithinLimit(const std::filesystem::path& current) const;

  std::filesystem::path folder_;
  TextPages textPages_;
  std::uintmax_t mostBytes_;
  std::string refusal_;
};

}  // namespace search
