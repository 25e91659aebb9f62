// Search in `ambrel serve`: the pages of the served packages that match a
// query, as a page of links or as JSON, a page at a time; the titles that
// hold what is typed, for the search box; and a page picked at random. A
// package without a password is indexed once into the index cache, in the
// background by a process of its own, while searches answer from the
// indexes built; one with a password only for a browser session that gave
// its password, and then in memory only, for that session alone. Searches
// run on the server's side workers, side by side, and each is bounded in
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/index_cache.h"
#include "search/search_index.h"
#include "tools/ambrel/serve/bounded_lru.h"
#include "tools/ambrel/serve/http.h"
#include "tools/ambrel/serve/packages.h"
#include "tools/ambrel/serve/root.h"

struct SearchAsk {
  std::string query;
  // A package's path below the root ('/'-separated): only its pages.
  std::optional<std::string> package;
  bool json = false;
  std::size_t start = 0;  // the results before this one are on earlier pages
  // The last word is the start of a word, as typed so far.
  bool partialLastWord = false;
};

// A package that a search could not look into, and why.
struct SkippedPackage {
  std::string package;
  std::string reason;
};

struct SearchLimits {
  // Results on a page and in a JSON answer, and suggestions.
  std::size_t results = 20;
  std::size_t suggestions = 10;
  // Longer queries are refused rather than parsed.
  std::size_t queryBytes = 1024;
  // The matching of one search, across every package, stops after this
  // with the best pages found so far.
  std::chrono::milliseconds timeLimit{400};
  // Indexes held open: those of packages without a password, and those in
  // memory of packages with one (each for one session).
  std::size_t openIndexes = 64;
  std::size_t sessionIndexes = 8;
  // Results are given no further than this, however far `start` asks.
  std::size_t deepestResult = 1000;
  // Which plain-text files are searched (see search::TextPages).
  search::TextPages textPages = search::TextPages::kUnlessBesideHtml;
  // The indexes of packages without a password are built as soon as the
  // server sees them, one at a time, each by a process of its own (the tool
  // itself), while searches answer from those built; else (and when the
  // cache is refused) each is built when a search first needs it.
  bool indexInBackground = true;
};

class ServeSearch {
 public:
  // Whether the asking session gave the password of the package whose real
  // path it is given.
  using Admits = std::function<bool(const std::string& realPackagePath)>;

  // `cacheFolder` keeps the indexes of packages without a password; when it
  // is refused (see search::IndexCache), that is logged on standard error
  // and they are built in memory.
  ServeSearch(const ServedRoot& root, std::filesystem::path cacheFolder,
              const SearchLimits& limits = {});
  ~ServeSearch();
  ServeSearch(const ServeSearch&) = delete;
  ServeSearch& operator=(const ServeSearch&) = delete;

  // The answer to /search for session `sessionId`: the matching pages of
  // every package the session may read, best first, and the packages that
  // could not be searched, each with why, and those still being indexed. A
  // package that cannot be opened or indexed is not tried again until its
  // file changes.
  void AnswerSearch(const SearchAsk& ask, const std::string& sessionId, const Admits& admits,
                    HttpResponse& response);
  // The number of results a start= value passes over; nothing when it is
  // not a number.
  static std::optional<std::size_t> StartOf(std::string_view text);
  // The answer to an ask that cannot be read: 400, as JSON when it asked
  // for JSON.
  static void RefuseAsk(const SearchAsk& ask, std::string_view why, HttpResponse& response);
  // The answer to /suggest: JSON, the titles that hold the typed words (the
  // last one as the start of a word), best match first, each with the link
  // that opens its page, then one entry that runs the search. Only indexes
  // already built answer: a suggestion never waits for one.
  void AnswerSuggest(const SearchAsk& ask, const std::string& sessionId, const Admits& admits,
                     HttpResponse& response);
  // The answer to /random: a redirect to a page picked at random among those
  // of the packages the session may search (of `ask.package` alone when it
  // names one), or a notice when there is none.
  void AnswerRandom(const SearchAsk& ask, const std::string& sessionId, const Admits& admits,
                    HttpResponse& response);
  // The packages whose index is being built in the background, or waits
  // its turn, sorted; the served packages are looked through again for new
  // ones when they were a while ago.
  std::vector<std::string> BeingIndexed();

 private:
  struct Slot;
  struct Readable;
  class Indexer;

  // The indexes of the packages `ask` names that the session may read; those
  // that cannot be had go to `skipped`.
  // Those being built in the background go to `indexing`. With
  // `builtOnly`, an index not built yet (or being built) is left out.
  std::vector<Readable> ReadableIndexes(const SearchAsk& ask, const std::string& sessionId,
                                        const Admits& admits, std::vector<SkippedPackage>& skipped,
                                        std::vector<std::string>& indexing, bool builtOnly = false);
  // The index of the package `relative`, built when it has none yet or its
  // file changed (unless `builtOnly`), or why it cannot be had; nothing when
  // the session may not read it, or when it is not built and `builtOnly`.
  std::optional<Readable> IndexOf(const std::string& relative, const std::string& sessionId,
                                  const Admits& admits, bool builtOnly);
  using Slots = BoundedLru<std::string, std::shared_ptr<Slot>>;
  // The slot of `key` in `slots`, made when it has none.
  std::shared_ptr<Slot> SlotFor(Slots& slots, const std::string& key);

  const ServedRoot& root_;
  const search::IndexCache cache_;
  const SearchLimits limits_;
  std::mutex mutex_;
  // One table for each bound: indexes of packages without a password, and
  // those of one session each.
  Slots openSlots_;
  Slots sessionSlots_;
  std::unique_ptr<Indexer> indexer_;  // null when indexes are built on demand
};
