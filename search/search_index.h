// A package's pages indexed for search (Xapian: English stemming, phrases,
// boolean operators, ranking), either in a folder or in memory only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "search/page_text.h"

namespace Xapian {
class Database;
class WritableDatabase;
}  // namespace Xapian

namespace search {

struct Hit {
  std::string path;  // inner path, '/'-separated
  std::string title;
  std::string snippet;  // HTML-escaped text, the query's words in <b>...</b>
  double score = 0.0;
};

// A page as titles name it, for suggestions.
struct TitledPage {
  std::string path;
  std::string title;
};

class SearchIndex;

// Adds pages to a new index. One Xapian writer works on one thread, so an
// index is made of shards, each written by a thread of its own and searched
// together as one; a shard is made when its first page comes.
class IndexBuilder {
 public:
  // An index of up to `shards` shards in `folder`, which must not exist yet.
  // Its files are not synced as they are written: whoever keeps the folder
  // syncs it once, whole (IndexCache does). Null, with `error` saying why,
  // when it cannot be made.
  static std::unique_ptr<IndexBuilder> InFolder(const std::filesystem::path& folder,
                                                std::size_t shards, std::string& error);
  // An index in memory only: nothing of it is ever written to a file.
  static std::unique_ptr<IndexBuilder> InMemory(std::size_t shards);

  ~IndexBuilder();
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  std::size_t Shards() const { return shards_.size(); }
  // Adds a page to shard `shard` (below Shards()); the shards may be fed
  // from different threads at once, each shard from one at a time. Throws
  // std::runtime_error when the index cannot be written.
  void Add(std::size_t shard, std::string_view innerPath, const PageText& page);
  // Writes out what shard `shard` holds so far: the costly part of finishing,
  // done by each shard's own thread when its last page is in. Throws
  // std::runtime_error when it cannot.
  void CommitShard(std::size_t shard);
  // A page that could not be read or decoded: counted, never indexed.
  // Safe from any thread.
  void CountDamaged() { ++damaged_; }

  // Writes what is left and closes the folder's index (false, with `error`,
  // when that fails). The in-memory index is returned searchable (throws
  // std::runtime_error when it cannot be).
  bool Finish(std::string& error);
  std::unique_ptr<SearchIndex> FinishInMemory();

 private:
  struct ShardWriter;

  IndexBuilder(std::filesystem::path folder, std::size_t shards);
  ShardWriter& Shard(std::size_t shard);

  std::filesystem::path folder_;  // empty for an index in memory
  std::vector<std::unique_ptr<ShardWriter>> shards_;
  std::atomic<std::size_t> damaged_{0};
};

class SearchIndex {
 public:
  // The index built in `folder` (all its shards); null, with `error`, when it cannot be read.
  static std::unique_ptr<SearchIndex> OpenFolder(const std::filesystem::path& folder,
                                                 std::string& error);

  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // The best `limit` pages for `query`, best first. Words are matched in
  // their other English forms and in any case; "quoted words" are a phrase;
  // AND, OR, NOT and +word/-word combine them. A query without a word that
  // is not a stop word answers nothing. Safe to call from several threads;
  // the matching stops after `timeLimit` with the best pages found so far.
  // Throws std::runtime_error when the index cannot be read.
  std::vector<Hit> Search(
      std::string_view query, std::size_t limit,
      std::chrono::milliseconds timeLimit = std::chrono::milliseconds(500)) const;

  // Pages left out when the index was built because they were damaged.
  std::size_t DamagedPages() const { return damaged_; }
  std::size_t Pages() const;
  // Every page that has a title, in the index's order. Throws
  // std::runtime_error when the index cannot be read.
  std::vector<TitledPage> Titles() const;

 private:
  friend class IndexBuilder;
  SearchIndex(std::unique_ptr<Xapian::Database> database, std::size_t damaged);
  std::vector<Hit> Match(std::string_view query, std::size_t limit,
                         std::chrono::milliseconds timeLimit) const;

  // A Xapian database is not safe to share between threads.
  mutable std::mutex lock_;
  std::unique_ptr<Xapian::Database> database_;
  std::size_t damaged_ = 0;
};

// A snippet cut into its text (escapes decoded) and its marks, in order.
struct SnippetPiece {
  enum Kind { kText, kOpenMark, kCloseMark } kind;
  std::string text;  // for kText
};
std::vector<SnippetPiece> SnippetPieces(std::string_view snippet);

// Whether `query` holds at least one word that is not a stop word (nor a
// boolean operator).
bool HasContentWord(std::string_view query);

// `text` (UTF-8) in lower case, as words are matched: for comparing what is
// typed with titles. Bytes that are not UTF-8 are passed over.
std::string LowerCase(std::string_view text);

}  // namespace search
