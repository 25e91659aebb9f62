#include "tools/ambrel/serve/search.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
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
                        const std::vector<SkippedPackage>& skipped,
                        const std::vector<std::string>& indexing) {
  std::string page = PageHead(ask.query.empty() ? "Search" : "Search: " + ask.query);
  page +=
      "<p><a href=\"/\">All packages</a> &middot; <a id=\"random\" href=\"" +
      HtmlEscape(ask.package ? "/random?package=" + PercentEncode(*ask.package, IsUnreservedByte)
                             : std::string("/random")) +
      "\">A random page</a></p>\n" + SearchBox(ask.query, ask.package);
  if (ask.package) page += "<p>In <code>" + HtmlEscape(*ask.package) + "</code> only.</p>\n";
  page += SkippedHtml(skipped);
  page += IndexingNotice(indexing);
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

std::string ResultsJson(const FoundPage& found, const std::vector<SkippedPackage>& skipped,
                        const std::vector<std::string>& indexing) {
  nlohmann::json list = nlohmann::json::array();
  for (const PackageHit& result : found.results) list.push_back(HitJson(result));
  nlohmann::json notSearched = nlohmann::json::array();
  for (const SkippedPackage& one : skipped)
    notSearched.push_back({{"package", one.package}, {"reason", one.reason}});
  return JsonText({{"results", std::move(list)},
                   {"skipped", std::move(notSearched)},
                   {"indexing", indexing},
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
  // Its index is being built in the background: `built` is null.
  bool indexing = false;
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

namespace {

// How often the served folders are looked through again, at most, for
// packages that appeared or changed.
constexpr auto kRescanEvery = std::chrono::seconds(3);
// What is kept of what an indexing process says on its standard error.
constexpr std::size_t kMostSaid = 4096;

// Why an indexing process failed, as a search names it: the last line it
// said (without the tool's prefix), or how it ended.
std::string ChildFailure(std::string said, int status) {
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  const std::size_t lineStart = said.find_last_of('\n');
  std::string line = lineStart == std::string::npos ? said : said.substr(lineStart + 1);
  constexpr std::string_view kPrefix = "ambrel search: ";
  if (line.starts_with(kPrefix)) line.erase(0, kPrefix.size());
  if (!line.empty()) return line;
  if (WIFSIGNALED(status))
    return "cannot index it: the indexing process was ended by signal " +
           std::to_string(WTERMSIG(status));
  return "cannot index it: the indexing process ended with status " +
         std::to_string(WEXITSTATUS(status));
}

// posix_spawn's file actions and attributes, let go of however the spawn
// ends.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The server blocks the signals that stop it (one thread waits for them):
// the child starts with none blocked and their default actions, so that
// the server stopping can end it.
void WithSignalsOfItsOwn(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// A package below the root, by its path relative to the root: the real path
// the handler opens it by (and sessions admit), its descriptor and the
// version that descriptor shows; nothing when the path cannot be resolved,
// and no version when the file cannot be opened.
struct PackageFile {
  fs::path real;
  platform::UniqueFd file;
  std::optional<FileVersion> version;
};
std::optional<PackageFile> OpenPackageFile(const ServedRoot& root, const std::string& relative) {
  std::error_code code;
  PackageFile package{fs::weakly_canonical(root.Joined(relative), code), {}, std::nullopt};
  if (code) return std::nullopt;
  package.file = root.OpenFile(package.real.native());
  if (package.file) package.version = platform::IdentityOfOpenFile(package.file.Get());
  return package;
}

}  // namespace

// Builds the indexes of the served packages without a password that the
// cache does not hold, one at a time, each in a process of its own (the
// tool itself, at a low priority): what a build holds never stays in the
// server's memory, and a package that makes its build fail or crash is
// named and does not stop the others.
class ServeSearch::Indexer {
 public:
  Indexer(const ServedRoot& root, const search::IndexCache& cache, search::TextPages textPages)
      : root_(root), cache_(cache), textPages_(textPages), thread_([this] { Run(); }) {}
  ~Indexer() {
    {
      const std::lock_guard hold(mutex_);
      stopping_ = true;
      // Its build folder is removed by the cache's next build.
      if (child_ > 0) kill(child_, SIGTERM);
    }
    wake_.notify_all();
    thread_.join();
  }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Looks through the served packages again, when it last did a few seconds
  // ago or more.
  void Look() {
    {
      const std::lock_guard hold(mutex_);
      if (std::chrono::steady_clock::now() - lastScan_ < kRescanEvery) return;
      scanAsked_ = true;
    }
    wake_.notify_all();
  }

  // The packages queued to be indexed and the one being indexed now, each
  // once, sorted.
  std::vector<std::string> Pending() const {
    const std::lock_guard hold(mutex_);
    std::set<std::string> pending;
    for (const Wanted& queued : queue_) pending.insert(queued.relative);
    if (!building_.empty()) pending.insert(building_);
    return {pending.begin(), pending.end()};
  }

  // Why the indexing process failed on this version of `relative`; nothing
  // when it did not.
  std::optional<std::string> FailureOf(const std::string& relative,
                                       const FileVersion& version) const {
    const std::lock_guard hold(mutex_);
    const auto found = failures_.find(relative);
    if (found == failures_.end() || !(found->second.first == version)) return std::nullopt;
    return found->second.second;
  }

 private:
  struct Wanted {
    std::string relative;
    fs::path real;
    FileVersion version;
  };

  void Run() {
    std::unique_lock hold(mutex_);
    for (;;) {
      wake_.wait(hold, [&] { return stopping_ || scanAsked_ || !queue_.empty(); });
      if (stopping_) return;
      if (scanAsked_) {
        scanAsked_ = false;
        lastScan_ = std::chrono::steady_clock::now();
        hold.unlock();
        std::vector<Wanted> found = Scan();
        hold.lock();
        for (Wanted& wanted : found) Enqueue(std::move(wanted));
        continue;
      }
      Wanted next = std::move(queue_.front());
      queue_.pop_front();
      building_ = next.relative;
      hold.unlock();
      std::optional<std::string> failure;
      try {
        failure = BuildInChild(next.real);
        // Searches take what it built from the cache: one that cannot be
        // read there would otherwise stay "being indexed".
        if (!failure && !Stopping() && !cache_.OpenKept(next.version))
          failure = "cannot index it: the index built cannot be read";
      } catch (...) {
        failure = "cannot index it: " + FailureReason(std::current_exception());
      }
      hold.lock();
      building_.clear();
      if (failure && !stopping_) {
        std::fprintf(stderr, "ambrel serve: the background index of '%s' failed: %s\n",
                     EscapedBytes(next.relative).c_str(), EscapedBytes(*failure).c_str());
        failures_[next.relative] = {next.version, *failure};
      }
    }
  }

  bool Stopping() const {
    const std::lock_guard hold(mutex_);
    return stopping_;
  }

  void Enqueue(Wanted wanted) {
    for (const Wanted& queued : queue_) {
      if (queued.relative == wanted.relative && queued.version == wanted.version) return;
    }
    queue_.push_back(std::move(wanted));
  }

  // The packages that need an index built: not kept, not failed as they
  // are, without a password.
  std::vector<Wanted> Scan() {
    std::vector<Wanted> wanted;
    for (const std::string& relative : root_.ListPackages(kPackageDepth, kMaxListed)) {
      try {
        if (std::optional<Wanted> one = WantedOf(relative)) wanted.push_back(std::move(*one));
      } catch (...) {
        // One that cannot be looked at is left to the search, which names it.
      }
    }
    return wanted;
  }

  std::optional<Wanted> WantedOf(const std::string& relative) {
    std::optional<PackageFile> package = OpenPackageFile(root_, relative);
    if (!package) return std::nullopt;
    const fs::path& real = package->real;
    const std::optional<FileVersion>& version = package->version;
    if (!version || FailureOf(relative, *version)) return std::nullopt;
    {
      const std::lock_guard hold(mutex_);
      const auto settled = settled_.find(relative);
      if (settled != settled_.end() && settled->second == *version) return std::nullopt;
    }
    bool needed = false;
    std::error_code code;
    if (!fs::exists(cache_.EntryOf(*version), code)) {
      std::string error;
      const std::unique_ptr<PackageReader> reader =
          PackageReader::OpenShared(std::move(package->file), error);
      // One that cannot be read is named by the search that tries it.
      if (!reader || !reader->SettingsProblem().empty()) return std::nullopt;
      // One with a password is indexed for a session, in memory only.
      needed = !reader->Settings().passwordRequired;
    }
    if (!needed) {
      const std::lock_guard hold(mutex_);
      settled_[relative] = *version;
      return std::nullopt;
    }
    return Wanted{relative, real, *version};
  }

  // Runs `ambrel search --build-index` on `package`; why it failed, or
  // nothing when it built the index.
  std::optional<std::string> BuildInChild(const fs::path& package) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return "cannot index it: no pipe to the indexing process";
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.Get(), STDERR_FILENO);
    // Nothing the server holds (its sockets, its packages) reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
    WithSignalsOfItsOwn(spawn.attributes);
    std::vector<std::string> arguments = {"ambrel", "search", "--build-index"};
    if (textPages_ == search::TextPages::kAll) arguments.push_back("--text");
    arguments.push_back("--");
    arguments.push_back(package.string());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    {
      const std::lock_guard hold(mutex_);
      if (stopping_) return std::nullopt;
      const int failed = posix_spawn(&pid, "/proc/self/exe", &spawn.actions, &spawn.attributes,
                                     argv.data(), environ);
      if (failed != 0)
        return std::string("cannot index it: cannot start the indexing process: ") +
               std::strerror(failed);
      child_ = pid;
    }
    writeEnd = platform::UniqueFd();
    const std::string said = ReadAll(readEnd.Get());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      const std::lock_guard hold(mutex_);
      child_ = -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    return ChildFailure(said, status);
  }

  // What `fd` gives until its end, the last kMostSaid bytes of it.
  static std::string ReadAll(int fd) {
    std::string said;
    char buffer[1024];
    for (;;) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return said;
      said.append(buffer, static_cast<std::size_t>(got));
      if (said.size() > kMostSaid) said.erase(0, said.size() - kMostSaid);
    }
  }

  const ServedRoot& root_;
  const search::IndexCache& cache_;
  const search::TextPages textPages_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool scanAsked_ = true;
  std::chrono::steady_clock::time_point lastScan_{};
  std::deque<Wanted> queue_;
  std::string building_;  // the package whose index is being built, if any
  // Packages, as they are, that need no build: kept already, or asking a
  // password.
  std::map<std::string, FileVersion> settled_;
  // Packages, as they were, whose indexing process failed, and why.
  std::map<std::string, std::pair<FileVersion, std::string>> failures_;
  pid_t child_ = -1;
  std::thread thread_;  // last: it starts on everything above
};

ServeSearch::ServeSearch(const ServedRoot& root, fs::path cacheFolder, const SearchLimits& limits)
    : root_(root),
      cache_(std::move(cacheFolder), limits.textPages),
      limits_(limits),
      openSlots_(limits.openIndexes),
      sessionSlots_(limits.sessionIndexes) {
  // Said once, here: every package's index is then built in memory, when a
  // search needs it.
  if (!cache_.Refusal().empty()) {
    std::fprintf(stderr, "ambrel serve: %s\n", cache_.Refusal().c_str());
  } else if (limits.indexInBackground) {
    indexer_ = std::make_unique<Indexer>(root_, cache_, limits.textPages);
  }
}

ServeSearch::~ServeSearch() = default;

std::vector<std::string> ServeSearch::BeingIndexed() {
  if (!indexer_) return {};
  indexer_->Look();
  return indexer_->Pending();
}

std::shared_ptr<ServeSearch::Slot> ServeSearch::SlotFor(Slots& slots, const std::string& key) {
  const std::lock_guard hold(mutex_);
  if (const std::shared_ptr<Slot>* found = slots.Find(key)) return *found;
  // A search that holds an evicted index keeps it until it is done.
  return slots.Put(key, std::make_shared<Slot>());
}

std::optional<ServeSearch::Readable> ServeSearch::IndexOf(const std::string& relative,
                                                          const std::string& sessionId,
                                                          const Admits& admits, bool builtOnly) {
  std::optional<PackageFile> package = OpenPackageFile(root_, relative);
  if (!package) return std::nullopt;
  const fs::path& real = package->real;
  platform::UniqueFd& file = package->file;
  const std::optional<FileVersion>& version = package->version;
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
    if (!current) {
      // One kept (from an earlier run, or built in the background) opens at
      // once.
      if (std::unique_ptr<search::SearchIndex> kept = cache_.OpenKept(*version)) {
        auto opened = std::make_shared<ServeSearchBuilt>();
        opened->version = *version;
        opened->index = std::move(kept);
        shared->built = std::move(opened);
        current = true;
      } else if (builtOnly) {
        return std::nullopt;
      }
    }
    if (!current) {
      PackageReader* package = readIt();
      std::optional<std::string> failed;
      if (package == nullptr) {
        shared->built = Failed(*version, unreadable);
      } else if (package->Settings().passwordRequired) {
        // Only that it asks one is kept for every session.
        auto asks = std::make_shared<ServeSearchBuilt>();
        asks->version = *version;
        asks->requiresPassword = true;
        shared->built = std::move(asks);
      } else if (!indexer_) {
        shared->built = Build(*package, *version, cache_);
      } else if ((failed = indexer_->FailureOf(relative, *version))) {
        shared->built = Failed(*version, *failed);
      } else {
        // Built in the background: nothing waits for it.
        indexer_->Look();
        return Readable{relative, nullptr, true};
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
    std::vector<SkippedPackage>& skipped, std::vector<std::string>& indexing, bool builtOnly) {
  std::vector<Readable> readable;
  // Only what the index page lists is searched: a named package must be one.
  for (const std::string& package : root_.ListPackages(kPackageDepth, kMaxListed)) {
    if (ask.package && package != *ask.package) continue;
    // One package that fails, however, is one left out of the answer.
    try {
      std::optional<Readable> index = IndexOf(package, sessionId, admits, builtOnly);
      if (!index) continue;
      if (index->indexing) {
        indexing.push_back(package);
      } else if (index->built->failure.empty()) {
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
  std::vector<std::string> indexing;
  if (indexer_) indexer_->Look();
  if (search::HasContentWord(ask.query)) {
    const std::vector<Readable> readable =
        ReadableIndexes(ask, sessionId, admits, skipped, indexing);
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
    Answer(response, 200, ResultsJson(found, skipped, indexing), kJson);
  } else {
    Answer(response, 200, ResultsPage(ask, found, limits_.results, skipped, indexing), kHtml);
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
  std::vector<std::string> indexing;
  if (indexer_) indexer_->Look();
  if (!typed.words.empty())
    readable = ReadableIndexes(ask, sessionId, admits, skipped, indexing, true);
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
  std::vector<std::string> indexing;
  const std::vector<Readable> readable = ReadableIndexes(ask, sessionId, admits, skipped, indexing);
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
