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
  explicit IndexCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Fills a new index with the package's pages; false, with `error`, when
  // the package cannot be read.
  using Fill = std::function<bool(IndexBuilder& builder, std::string& error)>;

  // The package's index: the cached one, or else one of up to `shards`
  // shards (see IndexBuilder) built by `fill` and kept. Null, with `error`,
  // when neither works.
  std::unique_ptr<SearchIndex> Open(const PackageIdentity& identity, std::size_t shards,
                                    const Fill& fill, std::string& error) const;

  // The folder that holds (or would hold) the index of `identity`.
  std::filesystem::path EntryOf(const PackageIdentity& identity) const;

 private:
  std::unique_ptr<SearchIndex> Build(const PackageIdentity& identity, std::size_t shards,
                                     const Fill& fill, std::string& error) const;
  void RemoveOlderEntries(const PackageIdentity& identity) const;

  std::filesystem::path folder_;
};

}  // namespace search
