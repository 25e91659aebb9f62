#include "tools/ambrel/search_package.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "search/page_text.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/progress.h"
#include "tools/ambrel/storage_walker.h"

namespace {

// Pages read before they are decoded together; with the batches waiting for
// the indexer this bounds what is held in memory.
constexpr std::size_t kPagesPerBatch = 256;

struct PendingPage {
  std::string path;
  search::PageKind kind = search::PageKind::kNotAPage;
  HRESULT read = S_OK;
  std::vector<std::uint8_t> stored;
  bool readable = false;
  search::PageText text;
};

using Batch = std::vector<PendingPage>;

void DecodeAndExtract(double version, PendingPage& page) {
  if (FAILED(page.read)) return;
  DecodedStream decoded;
  if (!DecodeStoredStream(version, page.stored, decoded)) return;
  page.stored = {};
  page.readable = page.kind == search::PageKind::kHtml
                      ? search::ExtractHtmlText(decoded.plain, page.text)
                      : search::ExtractPlainText(decoded.plain, page.text);
}

// Decoding is the costly step and each page decodes on its own: a batch is
// shared out among the processors.
void DecodeBatch(double version, Batch& batch) {
  constexpr std::size_t kPagesPerThread = 16;
  ForEachInParallel(batch.size(), kPagesPerThread,
                    [&](std::size_t i) { DecodeAndExtract(version, batch[i]); });
}

// The threads that write the index, one for each of its shards, fed decoded
// batches through a short queue, so that decoding the next batches and
// indexing these overlap.
class Indexer {
 public:
  explicit Indexer(search::IndexBuilder& builder) : builder_(builder) {
    for (std::size_t shard = 0; shard < builder.Shards(); ++shard)
      threads_.emplace_back([this, shard] { Run(shard); });
  }
  ~Indexer() { Close(); }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  void Submit(Batch batch) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return waiting_.size() < threads_.size() + 1; });
    waiting_.push_back(std::move(batch));
    changed_.notify_all();
  }

  // Waits for every batch to be indexed; the first failure, if any.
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
  void Run(std::size_t shard) {
    for (;;) {
      Batch batch;
      {
        std::unique_lock hold(lock_);
        changed_.wait(hold, [&] { return !waiting_.empty() || closed_; });
        if (waiting_.empty()) break;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
        changed_.notify_all();
        if (failure_) continue;  // still taken off the queue, so no one waits
      }
      try {
        for (const PendingPage& page : batch) {
          if (page.readable) {
            builder_.Add(shard, page.path, page.text);
          } else {
            builder_.CountDamaged();
          }
        }
      } catch (const std::exception& e) {
        Fail(e.what());
      }
    }
    try {
      if (!Failed()) builder_.CommitShard(shard);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }

  bool Failed() {
    const std::lock_guard hold(lock_);
    return failure_.has_value();
  }

  void Fail(const char* what) {
    const std::lock_guard hold(lock_);
    if (!failure_) failure_ = what;
  }

  search::IndexBuilder& builder_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Batch> waiting_;
  bool closed_ = false;
  std::optional<std::string> failure_;
  std::vector<std::thread> threads_;
};

class PackageWalk {
 public:
  PackageWalk(PackageReader& package, Indexer& indexer, ProgressBar& progress)
      : package_(package), indexer_(indexer), progress_(progress) {}

  bool Walk(platform::Storage& root, std::string& error) {
    const std::optional<WalkFailure> failure =
        WalkStorageTree(root, [&](const WalkedElement& walked) {
          const platform::StorageElement& element = walked.Element();
          if (element.isStorage) return true;
          const search::PageKind kind = search::PageKindOfName(element.name);
          if (kind == search::PageKind::kNotAPage) return false;
          PendingPage& page = batch_.emplace_back();
          page.path = walked.InnerPath();
          page.kind = kind;
          page.read = ReadStoredStream(walked.holder, element.name, page.stored);
          progress_.Advance(page.stored.size());
          if (batch_.size() == kPagesPerBatch) Flush();
          return false;
        });
    if (!failure) return true;
    const std::string where =
        failure->innerPath.empty() ? std::string("the package") : "'" + failure->innerPath + "'";
    error = (failure->step == WalkFailure::Step::kList ? "cannot list " : "cannot open ") + where +
            ": " + StorageErrorText(failure->result);
    return false;
  }

  void Flush() {
    if (batch_.empty()) return;
    DecodeBatch(package_.Version(), batch_);
    indexer_.Submit(std::move(batch_));
    batch_ = {};
  }

 private:
  PackageReader& package_;
  Indexer& indexer_;
  ProgressBar& progress_;
  Batch batch_;
};

// Stored bytes of a package for each shard of its index.
constexpr std::uint64_t kBytesPerShard = 4u << 20;

// One Xapian writer is single-threaded and much slower than decoding: a
// large package's index is written in shards, up to one a processor. Each
// shard costs a search a little, so a small package gets one.
std::size_t ShardsFor(std::uint64_t packageBytes) {
  return std::clamp<std::uint64_t>(packageBytes / kBytesPerShard, 1,
                                   std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

bool IndexPackagePages(PackageReader& package, std::uint64_t packageBytes,
                       search::IndexBuilder& builder, std::string& error) {
  ProgressBar progress("indexing", packageBytes);
  Indexer indexer(builder);
  PackageWalk walk(package, indexer, progress);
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
  // The identity of the file that is read, never of whatever holds its name
  // now: a package swapped in meanwhile is not indexed under the old one's.
  const std::optional<search::PackageIdentity> opened =
      package.Descriptor() < 0 ? std::nullopt : platform::IdentityOfOpenFile(package.Descriptor());
  if (!opened) {
    error = "the package was not opened as a regular file";
    return nullptr;
  }
  const search::PackageIdentity& identity = *opened;
  if (package.Settings().passwordRequired) {
    // None of the words of a package with a password ever reach the disk.
    const std::unique_ptr<search::IndexBuilder> builder =
        search::IndexBuilder::InMemory(ShardsFor(identity.size));
    if (!IndexPackagePages(package, identity.size, *builder, error)) return nullptr;
    return builder->FinishInMemory();
  }
  return cache.Open(
      identity, ShardsFor(identity.size),
      [&](search::IndexBuilder& builder, std::string& fillError) {
        return IndexPackagePages(package, identity.size, builder, fillError);
      },
      error);
}
