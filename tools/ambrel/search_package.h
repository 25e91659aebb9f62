// A package's pages fed to a search index: read in the package's order,
// decoded and turned into text on a pool of threads (one for each processor
// at most) while the reading goes on, indexed by one thread a shard of the
// index. What serve and the search command share.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "search/index_cache.h"
#include "search/search_index.h"
#include "tools/ambrel/files.h"
#include "tools/ambrel/package_reader.h"

// What indexing one package holds at once is bounded by bytes, whatever
// sizes its directory claims for its pages.
struct IndexingBounds {
  // A page's stored bytes read and the plain bytes kept of them: a page
  // larger than either is indexed on its start. Millions of words are more
  // than a search ever needs to find a page by, and what follows them would
  // only cost memory.
  std::uint64_t pageStoredBytes = 8u << 20;
  std::uint64_t pagePlainBytes = 16u << 20;
  // The pages read and waiting to be decoded, or being decoded, hold no
  // more than this many stored bytes (besides the page each decoding thread
  // decodes), and the text waiting for the index's writers or being written
  // stays near twice it. Larger batches only hold more: those of thousands
  // of small pages already keep every processor busy.
  std::uint64_t batchBytes = 8u << 20;
};

// Adds every page of `package` to `builder`: streams the handler serves as
// HTML or plain text; a page that cannot be read or decoded is counted as
// damaged. Shows a progress bar on a terminal when the package is large.
// False, with `error`, when the package's tree cannot be walked or the
// index cannot be written. Throws what it met otherwise (std::bad_alloc),
// having let go of everything it held.
bool IndexPackagePages(PackageReader& package, std::uint64_t packageBytes,
                       search::IndexBuilder& builder, std::string& error,
                       const IndexingBounds& bounds = {});

// The index of `package`, keyed by the identity of the file it was read
// from. A package without a password is indexed once and kept in `cache`
// (rebuilt when the package changes; held in memory only when the cache's
// folder is refused); one with a password is indexed in memory only, and the
// caller must have checked the password before asking. Null, with `error`,
// when it cannot be had for any reason, memory running out included: it
// throws nothing.
std::unique_ptr<search::SearchIndex> OpenPackageIndex(PackageReader& package,
                                                      const search::IndexCache& cache,
                                                      std::string& error);

// Why a package could not be indexed or searched, from what was thrown, as
// a message's reason: "out of memory" for std::bad_alloc.
std::string FailureReason(const std::exception_ptr& failure);
