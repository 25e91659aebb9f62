#include "tools/ambrel/serve/search.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "search/page_text.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/search_package.h"
#include "tools/ambrel/search_results.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/text.h"

namespace fs = std::filesystem;

// A page's title as typed text is matched with it.
struct Suggestion {
  std::string lower;  // the title in lower case, what typed text is matched with
  std::string title;
  std::string path;
};

namespace {

// As the index page lists them.
constexpr int kPackageDepth = 8;
constexpr std::size_t kMaxListed = 1000;
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";

std::vector<Suggestion> SortedTitles(const search::SearchIndex& index) {
  std::vector<Suggestion> titles;
  for (search::TitledPage& page : index.Titles()) {
    std::string lower = search::LowerCase(search::CollapsedBlanks(page.title));
    titles.push_back({std::move(lower), std::move(page.title), std::move(page.path)});
  }
  std::sort(titles.begin(), titles.end(),
            [](const Suggestion& a, const Suggestion& b) { return a.lower < b.lower; });
  return titles;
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
std::string DocumentLink(const PackageHit& found) {
  std::string link = "/";
  link += EscapeUrlPath(found.package + "/" + found.hit.path);
  return link;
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

std::string ResultsPage(const SearchAsk& ask, const std::vector<PackageHit>& results,
                        const std::vector<SkippedPackage>& skipped) {
  std::string page = PageHead(ask.query.empty() ? "Search" : "Search: " + ask.query);
  page += "<p><a href=\"/\">All packages</a></p>\n" + SearchBox(ask.query, ask.package);
  if (ask.package) page += "<p>In <code>" + HtmlEscape(*ask.package) + "</code> only.</p>\n";
  page += SkippedHtml(skipped);
  if (search::CollapsedBlanks(ask.query).empty()) {
    page += "<p id=\"none\">Type the words to find.</p>\n";
  } else if (results.empty()) {
    page += "<p id=\"none\">No page matches.</p>\n";
  } else {
    page += "<ol id=\"results\">\n";
    for (const PackageHit& found : results) {
      const std::string& name = found.hit.title.empty() ? found.hit.path : found.hit.title;
      page += "<li><a class=\"result\" href=\"" + HtmlEscape(DocumentLink(found)) + "\">" +
              HtmlEscape(name) + "</a> <small>" + HtmlEscape(found.package) + " / " +
              HtmlEscape(found.hit.path) + "</small><br>" + SnippetHtml(found.hit.snippet) +
              "</li>\n";
    }
    page += "</ol>\n";
  }
  return page + "</body></html>\n";
}

std::string ResultsJson(const std::vector<PackageHit>& results,
                        const std::vector<SkippedPackage>& skipped) {
  nlohmann::json list = nlohmann::json::array();
  for (const PackageHit& found : results) list.push_back(HitJson(found));
  nlohmann::json notSearched = nlohmann::json::array();
  for (const SkippedPackage& one : skipped)
    notSearched.push_back({{"package", one.package}, {"reason", one.reason}});
  return JsonText({{"results", std::move(list)}, {"skipped", std::move(notSearched)}});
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

  // The titles sorted by their lower case, read from the index when they
  // are first asked for (a search alone never reads them).
  const std::vector<Suggestion>& Titles() const {
    std::call_once(titlesRead, [&] {
      try {
        titles = SortedTitles(*index);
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

// Said once for each version of a package that fails, as it is kept.
void LogFailure(const std::string& relative, const ServeSearchBuilt& built) {
  if (built.failure.empty()) return;
  std::fprintf(stderr, "ambrel serve: cannot search '%s': %s\n", EscapedBytes(relative).c_str(),
               EscapedBytes(built.failure).c_str());
}

}  // namespace

ServeSearch::ServeSearch(const ServedRoot& root, fs::path cacheFolder, const SearchLimits& limits)
    : root_(root),
      cache_(std::move(cacheFolder)),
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
                                                          const Admits& admits) {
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
    const std::lock_guard hold(shared->lock);
    if (!shared->built || shared->built->version != *version) {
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
  const std::lock_guard hold(own->lock);
  if (!own->built || own->built->version != *version) {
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
    std::vector<SkippedPackage>& skipped) {
  std::vector<Readable> readable;
  // Only what the index page lists is searched: a named package must be one.
  for (const std::string& package : root_.ListPackages(kPackageDepth, kMaxListed)) {
    if (ask.package && package != *ask.package) continue;
    // One package that fails, however, is one left out of the answer.
    try {
      std::optional<Readable> index = IndexOf(package, sessionId, admits);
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
  std::vector<PackageHit> results;
  std::vector<SkippedPackage> skipped;
  if (search::HasContentWord(ask.query)) {
    const std::vector<Readable> readable = ReadableIndexes(ask, sessionId, admits, skipped);
    std::vector<std::vector<search::Hit>> hits(readable.size());
    std::vector<std::string> failures(readable.size());
    const auto deadline = std::chrono::steady_clock::now() + limits_.timeLimit;
    // Packages are searched side by side: a folder of many takes about as
    // long as its largest.
    ForEachInParallel(readable.size(), 1, [&](std::size_t i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      try {
        hits[i] = readable[i].built->index->Search(ask.query, limits_.results,
                                                   std::max(left, std::chrono::milliseconds(1)));
      } catch (...) {
        // An index that cannot be read gives nothing; the others still answer.
        failures[i] = "cannot search it: " + FailureReason(std::current_exception());
      }
    });
    for (std::size_t i = 0; i < readable.size(); ++i) {
      if (!failures[i].empty()) skipped.push_back({readable[i].package, failures[i]});
      for (search::Hit& hit : hits[i]) results.push_back({readable[i].package, std::move(hit)});
    }
    KeepBest(results, limits_.results);
  }
  if (ask.json) {
    Answer(response, 200, ResultsJson(results, skipped), kJson);
  } else {
    Answer(response, 200, ResultsPage(ask, results, skipped), kHtml);
  }
}

void ServeSearch::RefuseAsk(const SearchAsk& ask, std::string_view why, HttpResponse& response) {
  Refuse(response, ask.json, 400, why);
}

void ServeSearch::AnswerSuggest(const SearchAsk& ask, const std::string& sessionId,
                                const Admits& admits, HttpResponse& response) {
  if (ask.query.size() > limits_.queryBytes) {
    Refuse(response, true, 400, "The query is too long.");
    return;
  }
  const std::string typed = search::LowerCase(search::CollapsedBlanks(ask.query));
  std::vector<std::pair<const Suggestion*, const std::string*>> matches;
  std::vector<Readable> readable;
  // The search box has no place to name the packages left out: /search does.
  std::vector<SkippedPackage> skipped;
  if (!typed.empty()) readable = ReadableIndexes(ask, sessionId, admits, skipped);
  for (const Readable& index : readable) {
    const std::vector<Suggestion>& titles = index.built->Titles();
    auto it =
        std::lower_bound(titles.begin(), titles.end(), typed,
                         [](const Suggestion& s, const std::string& t) { return s.lower < t; });
    for (std::size_t taken = 0;
         it != titles.end() && it->lower.starts_with(typed) && taken < limits_.suggestions;
         ++it, ++taken) {
      matches.emplace_back(&*it, &index.package);
    }
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first->lower < b.first->lower; });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [suggestion, package] : matches) {
    if (list.size() == limits_.suggestions) break;
    list.push_back(
        {{"title", suggestion->title}, {"package", *package}, {"path", suggestion->path}});
  }
  Answer(response, 200, JsonText(list), kJson);
}
