// A package's pages indexed for search (Xapian: English stemming, phrases,
// boolean operators, ranking), either in a folder or in memory only.
#pragma once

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

class SearchIndex;

// Adds pages to a new index. Single-threaded: one builder is fed from one
// thread at a time.
class IndexBuilder {
 public:
  // An index in `folder`, which must not exist yet. Null, with `error`
  // saying why, when it cannot be made.
  static std::unique_ptr<IndexBuilder> InFolder(const std::filesystem::path& folder,
                                                std::string& error);
  // An index in memory only: nothing of it is ever written to a file.
  static std::unique_ptr<IndexBuilder> InMemory();

  ~IndexBuilder();
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  // Throws std::runtime_error when the index cannot be written.
  void Add(std::string_view innerPath, const PageText& page);
  // A page that could not be read or decoded: counted, never indexed.
  void CountDamaged() { ++damaged_; }

  // Writes what is left and closes the folder's index (false, with `error`,
  // when that fails). The in-memory index is returned searchable.
  bool Finish(std::string& error);
  std::unique_ptr<SearchIndex> FinishInMemory();

 private:
  explicit IndexBuilder(std::unique_ptr<Xapian::WritableDatabase> database);
  void AddDocument(std::string_view innerPath, const PageText& page);

  std::unique_ptr<Xapian::WritableDatabase> database_;
  std::size_t damaged_ = 0;
};

class SearchIndex {
 public:
  // The index built in `folder`; null, with `error`, when it cannot be read.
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

 private:
  friend class IndexBuilder;
  explicit SearchIndex(std::unique_ptr<Xapian::Database> database);
  std::vector<Hit> Match(std::string_view query, std::size_t limit,
                         std::chrono::milliseconds timeLimit) const;

  // A Xapian database is not safe to share between threads.
  mutable std::mutex lock_;
  std::unique_ptr<Xapian::Database> database_;
  std::size_t damaged_ = 0;
};

// Whether `query` holds at least one word that is not a stop word (nor a
// boolean operator).
bool HasContentWord(std::string_view query);

}  // namespace search
