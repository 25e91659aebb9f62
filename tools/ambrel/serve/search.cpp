#include "tools/ambrel/serve/search.h"

#include <xapian.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "search/page_text.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/search_package.h"
#include "tools/ambrel/search_results.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/text.h"

namespace fs = std::filesystem;

// A page's title as typed text is matched with it.
struct Suggestion {
  std::string lower;  // the title in lower case, what typed text is matched with
  // Where in `lower` its words start: after a blank or a mark, and within a
  // word where its case says one begins ("JSONEncoder" at "Encoder").
  std::vector<std::size_t> starts;
  std::string title;
  std::string path;
};

namespace {

// As the index page lists them.
constexpr int kPackageDepth = 8;
constexpr std::size_t kMaxListed = 1000;
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";

bool IsUpper(unsigned character) {
  return Xapian::Unicode::get_category(character) == Xapian::Unicode::UPPERCASE_LETTER;
}
bool IsLower(unsigned character) {
  return Xapian::Unicode::get_category(character) == Xapian::Unicode::LOWERCASE_LETTER;
}

Suggestion SuggestionOf(search::TitledPage page) {
  Suggestion suggestion;
  const std::string collapsed = search::CollapsedBlanks(page.title);
  std::vector<unsigned> characters;
  for (Xapian::Utf8Iterator it(collapsed); it != Xapian::Utf8Iterator(); ++it)
    characters.push_back(*it);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const unsigned c = characters[i];
    const bool word = Xapian::Unicode::is_wordchar(c);
    const bool after = i > 0 && Xapian::Unicode::is_wordchar(characters[i - 1]);
    const bool camel =
        after && IsUpper(c) &&
        (IsLower(characters[i - 1]) ||
         (IsUpper(characters[i - 1]) && i + 1 < characters.size() && IsLower(characters[i + 1])));
    if (word && (!after || camel)) suggestion.starts.push_back(suggestion.lower.size());
    Xapian::Unicode::append_utf8(suggestion.lower, Xapian::Unicode::tolower(c));
  }
  suggestion.title = std::move(page.title);
  suggestion.path = std::move(page.path);
  return suggestion;
}

std::vector<Suggestion> SuggestionsOf(const search::SearchIndex& index) {
  std::vector<Suggestion> titles;
  for (search::TitledPage& page : index.Titles()) titles.push_back(SuggestionOf(std::move(page)));
  return titles;
}

// The words typed, in lower case; whether the last one is still being typed.
struct TypedWords {
  std::vector<std::string> words;
  bool lastPartial = false;
};

TypedWords TypedWordsOf(std::string_view typed) {
  TypedWords result;
  const std::string lower = search::LowerCase(typed);
  std::string word;
  for (Xapian::Utf8Iterator it(lower); it != Xapian::Utf8Iterator(); ++it) {
    if (Xapian::Unicode::is_wordchar(*it)) {
      Xapian::Unicode::append_utf8(word, *it);
    } else if (!word.empty()) {
      result.words.push_back(std::move(word));
      word.clear();
    }
  }
  result.lastPartial = !word.empty();
  if (!word.empty()) result.words.push_back(std::move(word));
  return result;
}

// How well a title matches what is typed: more of the words, more of them
// whole, the title starting as typed, the first word found earlier, a
// shorter title. Larger is better, compared in that order.
struct SuggestionRank {
  std::size_t matched = 0;
  std::size_t whole = 0;
  bool startsAsTyped = false;
  std::size_t firstAt = 0;  // the first word found, in words from the title's start
  std::size_t length = 0;

  auto Key() const { return std::make_tuple(matched, whole, startsAsTyped, ~firstAt, ~length); }
};

// Whether `lower` holds a whole word `word` at `at`.
bool WholeWordAt(const std::string& lower, std::size_t at, const std::string& word) {
  const std::size_t end = at + word.size();
  if (end == lower.size()) return true;
  Xapian::Utf8Iterator next(lower.data() + end, lower.size() - end);
  return !Xapian::Unicode::is_wordchar(*next);
}

std::optional<SuggestionRank> RankOf(const Suggestion& title, const TypedWords& typed,
                                     const std::string& typedText) {
  SuggestionRank rank;
  rank.firstAt = title.starts.size();
  rank.length = title.lower.size();
  for (std::size_t w = 0; w < typed.words.size(); ++w) {
    const std::string& word = typed.words[w];
    const bool prefix = typed.lastPartial && w + 1 == typed.words.size();
    bool found = false, whole = false;
    for (std::size_t i = 0; i < title.starts.size(); ++i) {
      const std::size_t at = title.starts[i];
      if (title.lower.compare(at, word.size(), word) != 0) continue;
      const bool isWhole = WholeWordAt(title.lower, at, word);
      if (!prefix && !isWhole && found) continue;
      if (!found) rank.firstAt = std::min(rank.firstAt, i);
      found = true;
      whole = whole || isWhole;
      if (whole) break;
    }
    if (found) ++rank.matched;
    if (whole) ++rank.whole;
  }
  if (rank.matched == 0) return std::nullopt;
  rank.startsAsTyped = title.lower.starts_with(typedText);
  return rank;
}

void Answer(HttpResponse& response, int status, std::string body, const char* type) {
  response.status = status;
  response.SetContent(HttpBody::Text(std::move(body)), type);
  response.SetHeader("Cache-Control", "no-store");
}

void Refuse(HttpResponse& response, bool json, int status, std::string_view text) {
  if (json) {
    Answer(response, status, JsonText({{"error", text}}), kJson);
  } else {
    Answer(response, status, NoticePage("Search", text), kHtml);
  }
}

// A snippet as the index gives it (its text escaped, the query's words in
// <b>...</b>), rebuilt from its pieces: every piece of text is escaped
// again, so that nothing but the marks can reach the page as markup.
std::string SnippetHtml(std::string_view snippet) {
  std::string html;
  std::size_t opened = 0;
  std::size_t closed = 0;
  for (const search::SnippetPiece& piece : search::SnippetPieces(snippet)) {
    switch (piece.kind) {
      case search::SnippetPiece::kText:
        html += HtmlEscape(piece.text);
        break;
      case search::SnippetPiece::kOpenMark:
        html += "<b>";
        ++opened;
        break;
      case search::SnippetPiece::kCloseMark:
        html += "</b>";
        ++closed;
        break;
    }
  }
  // A mark the snippet opened and did not close ends with it.
  for (; opened > closed; --opened) html += "</b>";
  return html;
}

// The link the index page would give the page: through the index, which
// hands the browser over to the document's own origin.
std::string DocumentLink(const std::string& package, const std::string& path) {
  return "/" + EscapeUrlPath(package + "/" + path);
}
std::string DocumentLink(const PackageHit& found) {
  return DocumentLink(found.package, found.hit.path);
}

// The packages a search could not look into, named where the results are,
// so that no one takes their silence for "no match there".
std::string SkippedHtml(const std::vector<SkippedPackage>& skipped) {
  if (skipped.empty()) return {};
  std::string html = "<p id=\"skipped\">Not searched:";
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    html += (i == 0 ? " <code>" : "; <code>") + HtmlEscape(skipped[i].package) + "</code> (" +
            HtmlEscape(skipped[i].reason) + ")";
  }
  return html + ".</p>\n";
}

// One page of the results of a search across packages.
struct FoundPage {
  std::vector<PackageHit> results;
  std::size_t total = 0;  // pages that match, in every package
  std::size_t start = 0;
};

// The address of the results of `ask` from result `start` on.
std::string SearchLink(const SearchAsk& ask, std::size_t start) {
  std::string link = "/search?q=" + PercentEncode(ask.query, IsUnreservedByte);
  if (ask.package) link += "&package=" + PercentEncode(*ask.package, IsUnreservedByte);
  if (ask.partialLastWord) link += "&partial=1";
  if (start > 0) link += "&start=" + std::to_string(start);
  return link;
}

// "21–40 of 240", and the links to the pages before and after.
std::string PagingHtml(const SearchAsk& ask, const FoundPage& found, std::size_t perPage) {
  const std::size_t shown = found.results.size();
  std::string html = "<p id=\"total\">";
  if (shown == 0) {
    html += "No more results: " + std::to_string(found.total) + " in all.";
  } else {
    html += std::to_string(found.start + 1) + "&ndash;" + std::to_string(found.start + shown) +
            " of " + std::to_string(found.total);
  }
  html += "</p>\n";
  std::string links;
  if (found.start > 0) {
    const std::size_t before = found.start > perPage ? found.start - perPage : 0;
    links += "<a id=\"previous\" rel=\"prev\" href=\"" + HtmlEscape(SearchLink(ask, before)) +
             "\">Previous</a>";
  }
  if (found.start + shown < found.total && shown == perPage) {
    if (!links.empty()) links += " ";
    links += "<a id=\"next\" rel=\"next\" href=\"" +
             HtmlEscape(SearchLink(ask, found.start + shown)) + "\">Next</a>";
  }
  if (!links.empty()) html += "<p id=\"paging\">" + links + "</p>\n";
  return html;
}

std::string ResultsPage(const SearchAsk& ask, const FoundPage& found, std::size_t perPage,
                        const std::vector<SkippedPackage>& skipped) {
  std::string page = PageHead(ask.query.empty() ? "Search" : "Search: " + ask.query);
  page +=
      "<p><a href=\"/\">All packages</a> &middot; <a id=\"random\" href=\"" +
      HtmlEscape(ask.package ? "/random?package=" + PercentEncode(*ask.package, IsUnreservedByte)
                             : std::string("/random")) +
      "\">A random page</a></p>\n" + SearchBox(ask.query, ask.package);
  if (ask.package) page += "<p>In <code>" + HtmlEscape(*ask.package) + "</code> only.</p>\n";
  page += SkippedHtml(skipped);
  if (search::CollapsedBlanks(ask.query).empty()) {
    page += "<p id=\"none\">Type the words to find.</p>\n";
  } else if (found.total == 0) {
    page += "<p id=\"none\">No page matches.</p>\n";
  } else {
    page += PagingHtml(ask, found, perPage);
    page += "<ol id=\"results\" start=\"" + std::to_string(found.start + 1) + "\">\n";
    for (const PackageHit& result : found.results) {
      const std::string& name = result.hit.title.empty() ? result.hit.path : result.hit.title;
      page += "<li><a class=\"result\" href=\"" + HtmlEscape(DocumentLink(result)) + "\">" +
              HtmlEscape(name) + "</a> <small>" + HtmlEscape(result.package) + " / " +
              HtmlEscape(result.hit.path) + "</small><br>" + SnippetHtml(result.hit.snippet) +
              "</li>\n";
    }
    page += "</ol>\n";
  }
  return page + "</body></html>\n";
}

std::string ResultsJson(const FoundPage& found, const std::vector<SkippedPackage>& skipped) {
  nlohmann::json list = nlohmann::json::array();
  for (const PackageHit& result : found.results) list.push_back(HitJson(result));
  nlohmann::json notSearched = nlohmann::json::array();
  for (const SkippedPackage& one : skipped)
    notSearched.push_back({{"package", one.package}, {"reason", one.reason}});
  return JsonText({{"results", std::move(list)},
                   {"skipped", std::move(notSearched)},
                   {"total", found.total},
                   {"start", found.start}});
}

}  // namespace

namespace {

// A hit and the package (among those searched) it came from.
struct RankedHit {
  PackageHit found;
  std::size_t index = 0;
};

// `ranked` with its snippet; without one when its index cannot be read.
PackageHit WithSnippet(RankedHit ranked, const search::SearchIndex& index, const SearchAsk& ask) {
  std::vector<search::Hit> one{std::move(ranked.found.hit)};
  try {
    index.Snippets(ask.query, one, ask.partialLastWord);
  } catch (...) {
    // The page is still found, and named.
  }
  return {std::move(ranked.found.package), std::move(one.front())};
}

}  // namespace

// One package's index as built from one version of its file.
struct ServeSearchBuilt {
  FileVersion version;
  bool requiresPassword = false;
  std::unique_ptr<search::SearchIndex> index;  // null when it requires a password or failed
  // Why this version of the package cannot be searched. Kept like an index,
  // so that a package that fails (a hostile one may fail at great cost) is
  // tried again only once its file changes.
  std::string failure;

  // The titles as they are matched, read from the index when they are first
  // asked for (a search alone never reads them).
  const std::vector<Suggestion>& Titles() const {
    std::call_once(titlesRead, [&] {
      try {
        titles = SuggestionsOf(*index);
      } catch (...) {
        // An index whose titles cannot be read (or held) suggests nothing.
        titles.clear();
      }
    });
    return titles;
  }

 private:
  mutable std::once_flag titlesRead;
  mutable std::vector<Suggestion> titles;
};

struct ServeSearch::Slot {
  // Held while the index is made, so that it is made once however many ask.
  std::mutex lock;
  std::shared_ptr<const ServeSearchBuilt> built;
};

struct ServeSearch::Readable {
  std::string package;
  std::shared_ptr<const ServeSearchBuilt> built;  // its index, or why it has none
};

namespace {

std::shared_ptr<const ServeSearchBuilt> Failed(const FileVersion& version, std::string reason) {
  auto failed = std::make_shared<ServeSearchBuilt>();
  failed->version = version;
  failed->failure = std::move(reason);
  return failed;
}

std::shared_ptr<const ServeSearchBuilt> Build(PackageReader& reader, const FileVersion& version,
                                              const search::IndexCache& cache) {
  auto built = std::make_shared<ServeSearchBuilt>();
  built->version = version;
  std::string error;
  built->index = OpenPackageIndex(reader, cache, error);
  if (!built->index) built->failure = "cannot index it: " + error;
  return built;
}

// Takes a slot's lock; with `builtOnly` only when it is free now: a build
// holds it for as long as it takes.
bool TakeSlot(std::unique_lock<std::mutex>& hold, bool builtOnly) {
  if (builtOnly) return hold.try_lock();
  hold.lock();
  return true;
}

// Said once for each version of a package that fails, as it is kept.
void LogFailure(const std::string& relative, const ServeSearchBuilt& built) {
  if (built.failure.empty()) return;
  std::fprintf(stderr, "ambrel serve: cannot search '%s': %s\n", EscapedBytes(relative).c_str(),
               EscapedBytes(built.failure).c_str());
}

}  // namespace

ServeSearch::ServeSearch(const ServedRoot& root, fs::path cacheFolder, const SearchLimits& limits)
    : root_(root),
      cache_(std::move(cacheFolder), limits.textPages),
      limits_(limits),
      openSlots_(limits.openIndexes),
      sessionSlots_(limits.sessionIndexes) {
  // Said once, here: every package's index is then built in memory.
  if (!cache_.Refusal().empty())
    std::fprintf(stderr, "ambrel serve: %s\n", cache_.Refusal().c_str());
}

ServeSearch::~ServeSearch() = default;

std::shared_ptr<ServeSearch::Slot> ServeSearch::SlotFor(Slots& slots, const std::string& key) {
  const std::lock_guard hold(mutex_);
  if (const std::shared_ptr<Slot>* found = slots.Find(key)) return *found;
  // A search that holds an evicted index keeps it until it is done.
  return slots.Put(key, std::make_shared<Slot>());
}

std::optional<ServeSearch::Readable> ServeSearch::IndexOf(const std::string& relative,
                                                          const std::string& sessionId,
                                                          const Admits& admits, bool builtOnly) {
  std::error_code code;
  // The path the handler opens the package by, and sessions admit.
  const fs::path real = fs::weakly_canonical(root_.Joined(relative), code);
  if (code) return std::nullopt;
  platform::UniqueFd file = root_.OpenFile(real.native());
  const std::optional<FileVersion> version =
      file ? platform::IdentityOfOpenFile(file.Get()) : std::nullopt;
  // Nothing to keep a failure under, but nothing costly was tried either.
  if (!version) return Readable{relative, Failed({}, "cannot open the file")};
  std::unique_ptr<PackageReader> reader;
  std::string unreadable;  // why `reader` cannot be had
  const auto readIt = [&]() -> PackageReader* {
    if (!reader && file) {
      std::string error;
      reader = PackageReader::OpenShared(std::move(file), error);
      if (!reader) {
        unreadable = "cannot open it: " + error;
      } else if (!reader->SettingsProblem().empty()) {
        unreadable = "not a package the handler reads: " + reader->SettingsProblem();
      }
    }
    return unreadable.empty() ? reader.get() : nullptr;
  };

  const std::shared_ptr<Slot> shared = SlotFor(openSlots_, "open/" + relative);
  std::shared_ptr<const ServeSearchBuilt> built;
  {
    // Held through a build: only an index ready now is taken.
    std::unique_lock hold(shared->lock, std::defer_lock);
    if (!TakeSlot(hold, builtOnly)) return std::nullopt;
    bool current = shared->built && shared->built->version == *version;
    if (!current && builtOnly) {
      // One kept from an earlier run opens at once; none is built here.
      std::unique_ptr<search::SearchIndex> kept = cache_.OpenKept(*version);
      if (!kept) return std::nullopt;
      auto opened = std::make_shared<ServeSearchBuilt>();
      opened->version = *version;
      opened->index = std::move(kept);
      shared->built = std::move(opened);
      current = true;
    }
    if (!current) {
      PackageReader* package = readIt();
      if (package == nullptr) {
        shared->built = Failed(*version, unreadable);
      } else if (package->Settings().passwordRequired) {
        // Only that it asks one is kept for every session.
        auto asks = std::make_shared<ServeSearchBuilt>();
        asks->version = *version;
        asks->requiresPassword = true;
        shared->built = std::move(asks);
      } else {
        shared->built = Build(*package, *version, cache_);
      }
      LogFailure(relative, *shared->built);
    }
    built = shared->built;
  }
  if (!built->requiresPassword) return Readable{relative, std::move(built)};

  // Indexed for this session alone, in memory, once it gave the password.
  if (!admits(real.string())) return std::nullopt;
  const std::shared_ptr<Slot> own = SlotFor(sessionSlots_, "session/" + sessionId + "/" + relative);
  std::unique_lock hold(own->lock, std::defer_lock);
  if (!TakeSlot(hold, builtOnly)) return std::nullopt;
  const bool current = own->built && own->built->version == *version;
  if (!current && builtOnly) return std::nullopt;
  if (!current) {
    PackageReader* package = readIt();
    if (package == nullptr) {
      own->built = Failed(*version, unreadable);
    } else if (!package->Settings().passwordRequired) {
      return std::nullopt;
    } else {
      own->built = Build(*package, *version, cache_);
    }
    LogFailure(relative, *own->built);
  }
  return Readable{relative, own->built};
}

std::vector<ServeSearch::Readable> ServeSearch::ReadableIndexes(
    const SearchAsk& ask, const std::string& sessionId, const Admits& admits,
    std::vector<SkippedPackage>& skipped, bool builtOnly) {
  std::vector<Readable> readable;
  // Only what the index page lists is searched: a named package must be one.
  for (const std::string& package : root_.ListPackages(kPackageDepth, kMaxListed)) {
    if (ask.package && package != *ask.package) continue;
    // One package that fails, however, is one left out of the answer.
    try {
      std::optional<Readable> index = IndexOf(package, sessionId, admits, builtOnly);
      if (!index) continue;
      if (index->built->failure.empty()) {
        readable.push_back(std::move(*index));
      } else {
        skipped.push_back({package, index->built->failure});
      }
    } catch (...) {
      skipped.push_back({package, "cannot search it: " + FailureReason(std::current_exception())});
    }
  }
  return readable;
}

void ServeSearch::AnswerSearch(const SearchAsk& ask, const std::string& sessionId,
                               const Admits& admits, HttpResponse& response) {
  if (ask.query.size() > limits_.queryBytes) {
    Refuse(response, ask.json, 400, "The query is too long.");
    return;
  }
  FoundPage found;
  found.start = std::min(ask.start, limits_.deepestResult);
  std::vector<SkippedPackage> skipped;
  if (search::HasContentWord(ask.query)) {
    const std::vector<Readable> readable = ReadableIndexes(ask, sessionId, admits, skipped);
    std::vector<search::Results> each(readable.size());
    std::vector<std::string> failures(readable.size());
    const auto deadline = std::chrono::steady_clock::now() + limits_.timeLimit;
    // Every package's best down to the last asked for: which of them make
    // the page asked for is known only once they are ranked together. Their
    // snippets are cut for those alone.
    // The words are weighed by their counts in every package, so that the
    // scores of different packages compare.
    std::vector<search::WordCounts> counts(readable.size());
    ForEachInParallel(readable.size(), 1, [&](std::size_t i) {
      try {
        counts[i] = readable[i].built->index->Counts(ask.query, ask.partialLastWord);
      } catch (...) {
        failures[i] = "cannot search it: " + FailureReason(std::current_exception());
      }
    });
    search::WordCounts pooled;
    for (const search::WordCounts& one : counts) pooled.Add(one);
    search::FindOptions options{.limit = found.start + limits_.results,
                                .partialLastWord = ask.partialLastWord,
                                .snippets = false,
                                .counts = &pooled};
    // Packages are searched side by side: a folder of many takes about as
    // long as its largest.
    ForEachInParallel(readable.size(), 1, [&](std::size_t i) {
      if (!failures[i].empty()) return;
      search::FindOptions own = options;
      own.timeLimit = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
      try {
        each[i] = readable[i].built->index->Find(ask.query, own);
      } catch (...) {
        // An index that cannot be read gives nothing; the others still answer.
        failures[i] = "cannot search it: " + FailureReason(std::current_exception());
      }
    });
    std::vector<RankedHit> ranked;
    for (std::size_t i = 0; i < readable.size(); ++i) {
      if (!failures[i].empty()) skipped.push_back({readable[i].package, failures[i]});
      found.total += each[i].total;
      for (search::Hit& hit : each[i].hits)
        ranked.push_back({{readable[i].package, std::move(hit)}, i});
    }
    // Scores mean the same in every package: they rank together.
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedHit& a, const RankedHit& b) {
      return a.found.hit.score > b.found.hit.score;
    });
    for (std::size_t i = found.start; i < std::min(ranked.size(), found.start + limits_.results);
         ++i) {
      found.results.push_back(
          WithSnippet(std::move(ranked[i]), *readable[ranked[i].index].built->index, ask));
    }
  }
  if (ask.json) {
    Answer(response, 200, ResultsJson(found, skipped), kJson);
  } else {
    Answer(response, 200, ResultsPage(ask, found, limits_.results, skipped), kHtml);
  }
}

std::optional<std::size_t> ServeSearch::StartOf(std::string_view text) {
  std::size_t number = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (code != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

void ServeSearch::RefuseAsk(const SearchAsk& ask, std::string_view why, HttpResponse& response) {
  Refuse(response, ask.json, 400, why);
}

namespace {

// A title that matches what is typed, and where it comes from.
struct Suggested {
  SuggestionRank rank;
  const Suggestion* title = nullptr;
  const std::string* package = nullptr;
};

}  // namespace

void ServeSearch::AnswerSuggest(const SearchAsk& ask, const std::string& sessionId,
                                const Admits& admits, HttpResponse& response) {
  if (ask.query.size() > limits_.queryBytes) {
    Refuse(response, true, 400, "The query is too long.");
    return;
  }
  const std::string typedText = search::LowerCase(search::CollapsedBlanks(ask.query));
  const TypedWords typed = TypedWordsOf(ask.query);
  std::vector<Readable> readable;
  // The search box has no place to name the packages left out: /search does.
  std::vector<SkippedPackage> skipped;
  if (!typed.words.empty()) readable = ReadableIndexes(ask, sessionId, admits, skipped, true);
  std::vector<Suggested> matches;
  for (const Readable& index : readable) {
    for (const Suggestion& title : index.built->Titles()) {
      if (std::optional<SuggestionRank> rank = RankOf(title, typed, typedText))
        matches.push_back({*rank, &title, &index.package});
    }
  }
  const std::size_t kept = std::min(matches.size(), limits_.suggestions);
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(kept),
                    matches.end(), [](const Suggested& a, const Suggested& b) {
                      if (a.rank.Key() != b.rank.Key()) return a.rank.Key() > b.rank.Key();
                      return a.title->lower < b.title->lower;
                    });
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < kept; ++i) {
    const Suggested& match = matches[i];
    list.push_back({{"title", match.title->title},
                    {"package", *match.package},
                    {"path", match.title->path},
                    {"link", DocumentLink(*match.package, match.title->path)}});
  }
  if (!typed.words.empty()) {
    // The last, always: every page that holds the words, the last one as
    // typed so far.
    SearchAsk search = ask;
    search.query = search::CollapsedBlanks(ask.query);
    search.partialLastWord = typed.lastPartial;
    search.start = 0;
    list.push_back({{"title", "pages containing " + search.query},
                    {"search", search.query},
                    {"link", SearchLink(search, 0)}});
  }
  Answer(response, 200, JsonText(list), kJson);
}

void ServeSearch::AnswerRandom(const SearchAsk& ask, const std::string& sessionId,
                               const Admits& admits, HttpResponse& response) {
  std::vector<SkippedPackage> skipped;
  const std::vector<Readable> readable = ReadableIndexes(ask, sessionId, admits, skipped);
  thread_local std::mt19937_64 draw{std::random_device{}()};
  // A package drawn by its number of pages, so that every page is as likely.
  std::vector<std::size_t> pages;
  for (const Readable& index : readable) pages.push_back(index.built->index->Pages());
  std::optional<std::pair<std::string, std::string>> picked;  // package, path
  if (std::any_of(pages.begin(), pages.end(), [](std::size_t n) { return n > 0; })) {
    std::discrete_distribution<std::size_t> which(pages.begin(), pages.end());
    const Readable& index = readable[which(draw)];
    try {
      if (const auto page = index.built->index->RandomPage(draw()))
        picked.emplace(index.package, page->path);
    } catch (...) {
      // An index that cannot be read has no page to give.
    }
  }
  if (!picked) {
    Refuse(response, false, 404, "There is no page to pick from.");
    return;
  }
  response.status = 303;
  response.SetHeader("Cache-Control", "no-store");
  response.SetHeader("Location", DocumentLink(picked->first, picked->second));
}
