#include "tools/ambrel/search_package.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "search/page_text.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/progress.h"
#include "tools/ambrel/storage_walker.h"

namespace {

struct PendingPage {
  std::string path;
  search::PageKind kind = search::PageKind::kNotAPage;
  HRESULT read = S_OK;
  std::vector<std::uint8_t> stored;
  bool cut = false;      // only the start of its stored bytes was read
  bool decoded = false;  // its stored bytes are gone, its text (if any) made
  bool readable = false;
  search::PageText text;

  // What its text holds, slack included: the bound is on memory.
  std::uint64_t TextBytes() const { return text.title.capacity() + text.body.capacity(); }
};

using Batch = std::vector<PendingPage>;

void DecodeAndExtract(double version, std::uint64_t maxPlain, PendingPage& page) {
  page.decoded = true;
  DecodedStream decoded;
  {
    // The stored bytes are let go of as soon as they are decoded.
    const std::vector<std::uint8_t> stored = std::move(page.stored);
    if (FAILED(page.read) || !DecodeStoredStream(version, stored, decoded, maxPlain)) return;
  }
  // A page read or decoded only in part may end inside a character.
  const search::PageExtent extent = page.cut || decoded.status == DecodeStatus::kOutputFull
                                        ? search::PageExtent::kStart
                                        : search::PageExtent::kWhole;
  page.readable = page.kind == search::PageKind::kHtml
                      ? search::ExtractHtmlText(decoded.plain, page.text, extent)
                      : search::ExtractPlainText(decoded.plain, page.text, extent);
}

// The threads that write the index, one for each of its shards, fed slices
// of decoded pages through a queue bounded by the bytes of text it holds
// (with those being written), so that decoding the next pages and
// indexing these overlap.
class Indexer {
 public:
  Indexer(search::IndexBuilder& builder, std::uint64_t mostBytes)
      : builder_(builder), mostBytes_(mostBytes) {
    try {
      for (std::size_t shard = 0; shard < builder.Shards(); ++shard)
        threads_.emplace_back([this, shard] { Run(shard); });
    } catch (...) {
      Close();
      throw;
    }
  }
  // Without a Close first, what is still queued is dropped unwritten.
  ~Indexer() {
    Fail("abandoned");
    Close();
  }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Waits until the queue has room for `bytes` more (an empty one always
  // has, however large the slice).
  void Submit(Batch slice, std::uint64_t bytes) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return held_ == 0 || held_ + bytes <= mostBytes_; });
    held_ += bytes;
    waiting_.push_back({std::move(slice), bytes});
    changed_.notify_all();
  }

  // Waits for every slice to be indexed; the first failure, if any.
  std::optional<std::string> Close() {
    {
      const std::lock_guard hold(lock_);
      closed_ = true;
      changed_.notify_all();
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    return failure_;
  }

 private:
  struct Slice {
    Batch pages;
    std::uint64_t bytes = 0;
  };

  void Run(std::size_t shard) {
    for (;;) {
      Slice slice;
      bool skip = false;
      {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) break;
        slice = std::move(waiting_.front());
        waiting_.pop_front();
        // Still taken off the queue after a failure, so that no one waits.
        skip = failure_.has_value();
      }
      if (!skip) Index(shard, slice.pages);
      slice.pages = {};
      const std::lock_guard hold(lock_);
      held_ -= slice.bytes;
      changed_.notify_all();
    }
    try {
      if (!Failed()) builder_.CommitShard(shard);
    } catch (...) {
      Fail(FailureReason(std::current_exception()));
    }
  }

  void Index(std::size_t shard, const Batch& pages) {
    try {
      for (const PendingPage& page : pages) {
        if (page.readable) {
          builder_.Add(shard, page.path, page.text);
        } else {
          builder_.CountDamaged();
        }
      }
    } catch (...) {
      Fail(FailureReason(std::current_exception()));
    }
  }

  bool Failed() {
    const std::lock_guard hold(lock_);
    return failure_.has_value();
  }

  void Fail(const std::string& what) {
    const std::lock_guard hold(lock_);
    if (!failure_) failure_ = what;
  }

  search::IndexBuilder& builder_;
  const std::uint64_t mostBytes_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Slice> waiting_;
  std::uint64_t held_ = 0;  // text bytes of the slices queued or being written
  bool closed_ = false;
  std::optional<std::string> failure_;
  std::vector<std::thread> threads_;
};

class PackageWalk {
 public:
  PackageWalk(PackageReader& package, const IndexingBounds& bounds, search::IndexBuilder& builder,
              Indexer& indexer, ProgressBar& progress)
      : package_(package),
        bounds_(bounds),
        builder_(builder),
        indexer_(indexer),
        progress_(progress) {}

  bool Walk(platform::Storage& root, std::string& error) {
    // The names alone first: the plain-text copies of HTML pages (Sphinx's
    // _sources, often a third of a package) are then never read, decoded
    // or indexed only to be taken out again.
    std::optional<WalkFailure> failure =
        WalkPages(root, [&](const WalkedElement& walked, search::PageKind kind) {
          if (kind == search::PageKind::kHtml) builder_.NoteHtmlPage(walked.InnerPath());
        });
    if (!failure) {
      failure = WalkPages(root, [&](const WalkedElement& walked, search::PageKind kind) {
        if (kind == search::PageKind::kPlainText && !builder_.KeepsText(walked.InnerPath())) return;
        Read(walked, kind);
      });
    }
    if (!failure) return true;
    const std::string where =
        failure->top ? std::string("the package") : "'" + failure->innerPath + "'";
    error = (failure->step == WalkFailure::Step::kList ? "cannot list " : "cannot open ") + where +
            ": " + StorageErrorText(failure->result);
    return false;
  }

  // Calls `visit` on every page of the tree below `root`, with its kind.
  template <typename Visit>
  static std::optional<WalkFailure> WalkPages(platform::Storage& root, const Visit& visit) {
    return WalkStorageTree(root, [&](const WalkedElement& walked) {
      const platform::StorageElement& element = walked.Element();
      // A URL skips empty names, so no link could lead below a storage
      // named "": its pages would open others.
      if (element.isStorage) return !element.name.empty();
      const search::PageKind kind = search::PageKindOfName(element.name);
      if (kind != search::PageKind::kNotAPage) visit(walked, kind);
      return false;
    });
  }

  // Waits until every page read is decoded and handed to the indexer. What
  // decoding a page threw is thrown here.
  void Flush() {
    HandOnChunk();
    decoders_.Finish();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Read(const WalkedElement& walked, search::PageKind kind) {
    PendingPage& page = chunk_.emplace_back();
    page.path = walked.InnerPath();
    page.kind = kind;
    page.read = ReadStoredStream(walked.holder, walked.Element().name, page.stored,
                                 bounds_.pageStoredBytes);
    page.cut = page.stored.size() >= bounds_.pageStoredBytes;
    progress_.Advance(page.stored.size());
    // Reading grows the buffer ahead of the stream: most pages are far
    // smaller than its first step, and a batch of thousands would hold
    // several times their bytes.
    page.stored.shrink_to_fit();
    chunkBytes_ += page.stored.capacity();
    if (chunk_.size() >= kChunkPages || chunkBytes_ >= ChunkStoredBytes()) HandOnChunk();
  }

  // The pages read so far go to the decoding threads, which keep reading
  // and decoding apart: the walk reads on while they decode.
  void HandOnChunk() {
    if (chunk_.empty()) return;
    decoders_.Add(std::move(chunk_), chunkBytes_);
    chunk_ = {};
    chunkBytes_ = 0;
  }

  // On a decoding thread: each page decodes on its own, and the chunk's text
  // goes straight on to the index's writers, waiting while their queue is
  // full, so that decoding never runs far ahead of writing.
  void DecodeChunk(Batch& chunk) {
    if (failed_) return;
    try {
      for (PendingPage& page : chunk)
        DecodeAndExtract(package_.Version(), bounds_.pagePlainBytes, page);
      SubmitInSlices(std::move(chunk));
    } catch (...) {
      const std::lock_guard hold(failureLock_);
      if (!failure_) failure_ = std::current_exception();
      failed_ = true;
    }
    chunk = {};
  }

  // Slices of an eighth of a batch's bytes keep every shard's writer fed
  // within the queue's bound of two batches.
  void SubmitInSlices(Batch decoded) {
    const std::uint64_t sliceBytes = std::max<std::uint64_t>(1, bounds_.batchBytes / 8);
    Batch slice;
    std::uint64_t bytes = 0;
    for (PendingPage& page : decoded) {
      bytes += page.TextBytes();
      slice.push_back(std::move(page));
      if (bytes < sliceBytes) continue;
      indexer_.Submit(std::move(slice), bytes);
      slice = {};
      bytes = 0;
    }
    if (!slice.empty()) indexer_.Submit(std::move(slice), bytes);
  }

  // Pages a decoding thread takes at once, at most: enough that handing
  // them on costs little beside decoding them, few enough that a batch of
  // a few large pages is still shared out.
  static constexpr std::size_t kChunkPages = 16;
  std::uint64_t ChunkStoredBytes() const {
    return std::clamp<std::uint64_t>(bounds_.batchBytes / 8, 1, 1u << 20);
  }

  PackageReader& package_;
  const IndexingBounds& bounds_;
  search::IndexBuilder& builder_;
  Indexer& indexer_;
  ProgressBar& progress_;
  Batch chunk_;                   // read, not yet handed on
  std::uint64_t chunkBytes_ = 0;  // stored bytes read into `chunk_`
  std::atomic<bool> failed_{false};
  std::mutex failureLock_;
  std::exception_ptr failure_;
  // One thread for each processor at most, kept for the whole package; the
  // chunks waiting and being decoded hold no more than a batch's stored
  // bytes. Last, so that its threads are done before the rest goes.
  WorkPool<Batch> decoders_{bounds_.batchBytes, kBatchFiles,
                            [this](Batch& chunk) { DecodeChunk(chunk); }};
};

// Stored bytes of a package for each shard of its index.
constexpr std::uint64_t kBytesPerShard = 2u << 20;

// One Xapian writer is single-threaded and much slower than decoding: a
// large package's index is written in shards, up to one a processor, so
// that the writers keep up with the decoding threads. Each shard costs the
// compacting at the end and a search of an index in memory a little, so a
// small package gets one.
std::size_t ShardsFor(std::uint64_t packageBytes) {
  return std::clamp<std::uint64_t>(packageBytes / kBytesPerShard, 1,
                                   std::max(1u, std::thread::hardware_concurrency()));
}

std::unique_ptr<search::SearchIndex> OpenIndexOf(PackageReader& package,
                                                 const search::IndexCache& cache,
                                                 std::string& error) {
  // The identity of the file that is read, never of whatever holds its name
  // now: a package swapped in meanwhile is not indexed under the old one's.
  const std::optional<search::PackageIdentity> opened =
      package.Descriptor() < 0 ? std::nullopt : platform::IdentityOfOpenFile(package.Descriptor());
  if (!opened) {
    error = "the package was not opened as a regular file";
    return nullptr;
  }
  const search::PackageIdentity& identity = *opened;
  const search::IndexCache::Fill fill = [&](search::IndexBuilder& builder, std::string& fillError) {
    return IndexPackagePages(package, identity.size, builder, fillError);
  };
  // None of the words of a package with a password ever reach the disk; its
  // index holds the plain-text files the cache's would.
  if (package.Settings().passwordRequired)
    return cache.BuildInMemory(ShardsFor(identity.size), fill, error);
  return cache.Open(identity, ShardsFor(identity.size), fill, error);
}

}  // namespace

bool IndexPackagePages(PackageReader& package, std::uint64_t packageBytes,
                       search::IndexBuilder& builder, std::string& error,
                       const IndexingBounds& bounds) {
  ProgressBar progress("indexing", packageBytes);
  Indexer indexer(builder, 2 * bounds.batchBytes);
  PackageWalk walk(package, bounds, builder, indexer, progress);
  const bool walked = walk.Walk(package.Root(), error);
  if (walked) walk.Flush();
  if (const std::optional<std::string> failure = indexer.Close()) {
    error = "cannot write the index: " + *failure;
    return false;
  }
  return walked;
}

std::unique_ptr<search::SearchIndex> OpenPackageIndex(PackageReader& package,
                                                      const search::IndexCache& cache,
                                                      std::string& error) {
  // A package that cannot be indexed is one failure among the caller's
  // packages, however it fails: its half-built index is gone by the time
  // this returns.
  try {
    return OpenIndexOf(package, cache, error);
  } catch (...) {
    error = FailureReason(std::current_exception());
    return nullptr;
  }
}

std::string FailureReason(const std::exception_ptr& failure) {
  if (!failure) return "an unexpected error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unexpected error";
  }
}
