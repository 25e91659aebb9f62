// A package's pages fed to a search index: read in the package's order,
// decoded and turned into text on every processor, indexed by one thread a
// shard of the index. What serve and the search command share.
#pragma once

#include <memory>
#include <string>

#include "search/index_cache.h"
#include "search/search_index.h"
#include "tools/ambrel/files.h"
#include "tools/ambrel/package_reader.h"

// Adds every page of `package` to `builder`: streams the handler serves as
// HTML or plain text; a page that cannot be read or decoded is counted as
// damaged. At most a few batches of pages are held at once. Shows a
// progress bar on a terminal when the package is large. False, with `error`, when the package's
// tree cannot be walked or the index cannot be written.
bool IndexPackagePages(PackageReader& package, std::uint64_t packageBytes,
                       search::IndexBuilder& builder, std::string& error);

// The index of `package`, keyed by the identity of the file it was read
// from. A package without a password is indexed once and kept in `cache`
// (rebuilt when the package changes; held in memory only when the cache's
// folder is refused); one with a password is indexed in memory only, and the
// caller must have checked the password before asking.
std::unique_ptr<search::SearchIndex> OpenPackageIndex(PackageReader& package,
                                                      const search::IndexCache& cache,
                                                      std::string& error);
