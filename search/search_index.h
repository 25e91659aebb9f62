// A package's pages indexed for search (Xapian: English stemming, phrases,
// boolean operators, ranking), either in a folder or in memory only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // Comparable between indexes of different packages: below 1 for a page
  // whose title does not hold every word of the query, from 1 to 2 for one
  // whose title does; higher is better.
  double score = 0.0;
  unsigned document = 0;  // the index's own number for the page, for Snippets()
};

// One page of results: the hits from `start` on, and how many pages match
// in all (an estimate when the matching was stopped by its time limit).
struct Results {
  std::vector<Hit> hits;
  std::size_t total = 0;
};

// How many pages hold each word of a query, out of how many: what its words
// weigh. Those of several indexes added up weigh them alike in each, so that
// the scores of several packages compare.
struct WordCounts {
  double pages = 0.0;
  double length = 0.0;                    // words in all the pages
  std::map<std::string, double> holding;  // the pages that hold each term
  void Add(const WordCounts& other);
};

struct FindOptions {
  std::size_t start = 0;  // the hits before this one are left out
  std::size_t limit = 10;
  std::chrono::milliseconds timeLimit{500};
  // The last word of the query is taken as the start of a word, as typed
  // so far in a search box.
  bool partialLastWord = false;
  // False leaves the snippets empty: the caller cuts those of the hits it
  // keeps with Snippets().
  bool snippets = true;
  // The counts the words are weighed by (see Counts()); the index's own when
  // null.
  const WordCounts* counts = nullptr;
};

// Which plain-text files an index holds: only those that no HTML page of the
// package stands for (`_sources/x.rst.txt` and `x.txt` beside `x.html` are
// copies of the page's text as written, with its markup and without its
// title), or all of them.
enum class TextPages { kUnlessBesideHtml, kAll };

// What most titles of a package start or end with (the site's name, as in
// "Timers | Site Documentation"), found from the titles themselves: a title
// is compared with a query without them.
struct TitleAffixes {
  std::string prefix;
  std::string suffix;
};

// The longest start and end, each at a word's edge, that more than half the
// `titles` hold and that leave a word of them besides; empty when there is
// none, or too few titles to tell.
TitleAffixes CommonTitleAffixes(const std::vector<std::string>& titles);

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
                                                std::size_t shards, std::string& error,
                                                TextPages textPages = TextPages::kUnlessBesideHtml);
  // An index in memory only: nothing of it is ever written to a file.
  static std::unique_ptr<IndexBuilder> InMemory(std::size_t shards,
                                                TextPages textPages = TextPages::kUnlessBesideHtml);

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
  // Tells of an HTML page of the package before it is added, so that the
  // plain-text files it stands for (see TextPages) need not be read at all.
  void NoteHtmlPage(std::string_view innerPath);
  // Whether a plain-text file at `innerPath` would be kept: false when an
  // HTML page told of or added stands for it.
  bool KeepsText(std::string_view innerPath) const;

  // Writes what is left and closes the folder's index (false, with `error`,
  // when that fails). The in-memory index is returned searchable (throws
  // std::runtime_error when it cannot be).
  bool Finish(std::string& error);
  std::unique_ptr<SearchIndex> FinishInMemory();

 private:
  struct ShardWriter;
  struct TextWriter;

  IndexBuilder(std::filesystem::path folder, std::size_t shards, TextPages textPages);
  ShardWriter& Shard(std::size_t shard);
  void AddText(std::string_view innerPath, const PageText& page);
  // Takes out of the text shard the files an HTML page stands for, once
  // every page is in.
  void DropTextBesideHtml();
  // Puts the shards written in the folder together into a few, compacted.
  bool CompactShards(std::string& error);

  std::filesystem::path folder_;  // empty for an index in memory
  const TextPages textPages_;
  std::vector<std::unique_ptr<ShardWriter>> shards_;
  std::unique_ptr<TextWriter> text_;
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
  // The same, one page of results at a time, with the number of pages that
  // match. Pages rank by how well their text matches, above that by how much
  // of the query their headings and title hold, and a page whose title holds
  // every word first: among those, one whose title (or a part of it, as the
  // "name" of "name - what it is") is the query, once the start and end most
  // titles of the index share are left out, then the shorter titles. A page
  // that mostly lists links ranks below one that explains, and a page of
  // every page in one (as long as half the others together) below those it
  // copies.
  Results Find(std::string_view query, const FindOptions& options) const;
  // This index's counts of the words of `query`, to be added to those of the
  // other indexes searched with it.
  WordCounts Counts(std::string_view query, bool partialLastWord = false) const;
  // Cuts the snippets of `hits` (found by Find for `query`) that have none:
  // the stretch of the page's text that holds the most of the query's
  // words, those marked; a page matched by its title alone shows its first
  // sentence.
  void Snippets(std::string_view query, std::vector<Hit>& hits, bool partialLastWord = false) const;
  // A page picked at random among those of the index (one with a title when
  // any has one); nothing when it has none.
  std::optional<TitledPage> RandomPage(std::uint64_t seed) const;

  // Pages left out when the index was built because they were damaged.
  std::size_t DamagedPages() const { return damaged_; }
  std::size_t Pages() const;
  // Every page that has a title, in the index's order. Throws
  // std::runtime_error when the index cannot be read.
  std::vector<TitledPage> Titles() const;

 private:
  friend class IndexBuilder;
  // An index in memory: `database` alone, never opened again.
  SearchIndex(std::unique_ptr<Xapian::Database> database, std::size_t damaged);
  // An index in a folder made of the databases `paths`, `opened` already.
  SearchIndex(std::unique_ptr<Xapian::Database> opened, std::vector<std::string> paths,
              std::size_t damaged);
  Results Match(const Xapian::Database& database, std::string_view query,
                const FindOptions& options) const;
  // The index's title affixes, found from its titles on the first search.
  const TitleAffixes& AffixesOf(const Xapian::Database& database) const;
  // Runs `use` with a database of the index that no other thread uses
  // meanwhile (a Xapian database is not safe to share between threads).
  template <typename Use>
  auto WithDatabase(const Use& use) const;

  // The databases an index in a folder is made of, opened read-only for
  // each search that finds none idle; empty for one in memory, which cannot
  // be opened again: its searches take turns with the one database.
  std::vector<std::string> paths_;
  // Guards `idle_`, and the database of an index in memory while in use.
  mutable std::mutex lock_;
  mutable std::vector<std::unique_ptr<Xapian::Database>> idle_;
  std::unique_ptr<Xapian::Database> memory_;
  std::size_t damaged_ = 0;
  mutable std::once_flag affixesFound_;
  mutable TitleAffixes affixes_;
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
