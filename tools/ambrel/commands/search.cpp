// `ambrel search [--json] [--limit N] [--text] [--password-file FILE] PATH QUERY...`:
// the pages of a package, or of every package under a folder, that match a
// query, best first, each with its title and a snippet.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handler/request_dispatch.h"
#include "platform/terminal.h"
#include "search/index_cache.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/descriptor_limit.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/search_package.h"
#include "tools/ambrel/search_results.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel search [--json] [--limit N] [--text] [--password-file FILE] PATH QUERY...\n"
    "\n"
    "Shows the pages that match QUERY, best first: in the package PATH, or in\n"
    "every package under the folder PATH and its sub-folders (symbolic links\n"
    "are not followed). Each result names its package, its inner path, its\n"
    "title and a snippet of its text with the query's words marked. Words are\n"
    "found in their other English forms (\"planted\" finds \"planting\") and in\n"
    "any case, accents as typed; \"quoted words\" must stand together; AND, OR,\n"
    "NOT, +word and -word combine them. A query of stop words alone matches\n"
    "nothing. At most N results are shown (default 10). A page whose title holds\n"
    "every word comes first; titles and headings weigh more than the text, and\n"
    "pages that only list links (indexes) rank below those that explain.\n"
    "\n"
    "HTML pages are searched, and the plain-text files that no HTML page stands\n"
    "for: \"_sources/x.rst.txt\" and \"x.txt\" beside \"x.html\" are left out.\n"
    "--text searches every plain-text file too.\n"
    "\n"
    "The options may come anywhere, before PATH or among the query's words; --\n"
    "ends them, and every argument after it is PATH or a word of the query,\n"
    "even one that starts with two dashes or is -h.\n"
    "\n"
    "A package without a password is indexed the first time it is searched and\n"
    "its index kept in $XDG_CACHE_HOME/ambrel (default ~/.cache/ambrel), built\n"
    "again when the package changes. The cache is for the user alone: one that\n"
    "another user owns or others can write to is not used, and indexes are then\n"
    "built in memory for the run. A package that requires a password takes\n"
    "it from the first line of FILE, or else asks for it on the terminal, and\n"
    "is indexed in memory only: none of its words are written anywhere.\n"
    "\n"
    "--json writes one object a line with the keys package, path, title,\n"
    "snippet (the stretch of the page's text that holds the most of the\n"
    "query's words, those in <b>...</b>) and score (comparable between\n"
    "packages; 1 or more when the title holds every word). Pages that cannot be\n"
    "decoded are skipped and counted on standard error; a page larger than\n"
    "16 MiB (or 8 MiB as stored) is searched on its start. No match is not an\n"
    "error (exit status 0, nothing written). A package that cannot be opened,\n"
    "read or indexed is named on standard error with the reason, one line each,\n"
    "and the others are still searched: their results are written and the exit\n"
    "status is 1.\n";

constexpr std::size_t kDefaultLimit = 10;
// The niceness indexes are built at in the background.
constexpr int kBuildNiceness = 10;

struct Options {
  bool json = false;
  bool text = false;
  // Only builds the indexes of the packages named (what `ambrel serve` runs
  // in the background), searching nothing.
  bool buildIndex = false;
  std::vector<const char*> packages;
  std::size_t limit = kDefaultLimit;
  const char* passwordFile = nullptr;
  const char* path = nullptr;
  std::string query;
};

void Warn(const std::string& message) {
  std::fprintf(stderr, "ambrel search: %s\n", message.c_str());
}

// The options and the query; false when --help asked for the usage.
bool ParseArguments(int argc, char** argv, Options& options) {
  const CommandOption table[] = {
      {"--json", nullptr, [&](const char*) { options.json = true; }},
      {"--text", nullptr, [&](const char*) { options.text = true; }},
      {"--build-index", nullptr, [&](const char*) { options.buildIndex = true; }},
      {"--limit", "--limit needs a number",
       [&](const char* value) {
         const std::string_view number = value;
         const auto [end, code] =
             std::from_chars(number.data(), number.data() + number.size(), options.limit);
         if (code != std::errc() || end != number.data() + number.size() || options.limit == 0)
           throw CommandError("--limit needs a number above 0, not '" + std::string(number) + "'");
       }},
      {"--password-file", "--password-file needs a file",
       [&](const char* value) { options.passwordFile = value; }},
  };
  // A query's '-word' is a word to leave out, never an option: only "--"
  // starts one.
  const std::optional<std::vector<const char*>> operands = ParseOrShowUsage(
      {.command = "search", .options = table, .onlyDoubleDashOptions = true}, argc, argv, kUsage);
  if (!operands) return false;
  if (options.buildIndex) {
    if (operands->empty()) throw CommandError("--build-index needs the packages to index");
    options.packages = *operands;
    return true;
  }
  if (operands->size() < 2)
    throw CommandError(
        "name a package or a folder, then the words to find (see 'ambrel search --help')");
  options.path = operands->front();
  for (std::size_t i = 1; i < operands->size(); ++i) {
    if (!options.query.empty()) options.query.push_back(' ');
    options.query += (*operands)[i];
  }
  return true;
}

// The packages under `folder`, in name order, links not followed.
std::vector<fs::path> PackagesUnder(const fs::path& folder) {
  std::vector<fs::path> packages;
  std::error_code code;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, code),
       end;
       !code && it != end; it.increment(code)) {
    std::error_code entryCode;
    // A name that is not UTF-8 has no element name, and so is no package's.
    std::u16string name;
    if (!it->is_symlink(entryCode) && it->is_regular_file(entryCode) &&
        ElementNameOf(it->path().filename(), name) && IsPackageName(name))
      packages.push_back(it->path());
  }
  if (code) Warn("cannot read all of '" + DisplayPath(folder) + "': " + code.message());
  std::sort(packages.begin(), packages.end());
  return packages;
}

// A package opened for searching, and how it is named.
struct OpenedIndex {
  std::string package;
  std::unique_ptr<search::SearchIndex> index;
};

// Opens and indexes one package, each failure said as it comes; null when
// it cannot be searched.
std::unique_ptr<search::SearchIndex> OpenIndexOf(const fs::path& path,
                                                 const std::string& packageText,
                                                 const Options& options,
                                                 const search::IndexCache& cache) {
  std::string error;
  std::unique_ptr<PackageReader> package = PackageReader::Open(path, error);
  if (!package) {
    Warn("cannot open '" + packageText + "': " + error);
    return nullptr;
  }
  if (!package->SettingsProblem().empty()) {
    Warn("'" + packageText + "' is not a package the handler reads: " + package->SettingsProblem());
    return nullptr;
  }
  if (!ConfirmPackagePassword(package->Settings(), options.passwordFile, packageText, error)) {
    Warn(error);
    return nullptr;
  }
  std::unique_ptr<search::SearchIndex> index = OpenPackageIndex(*package, cache, error);
  if (!index) {
    Warn("cannot index '" + packageText + "': " + error);
    return nullptr;
  }
  if (const std::size_t damaged = index->DamagedPages(); damaged != 0) {
    Warn("'" + packageText + "': " + std::to_string(damaged) + " damaged page" +
         (damaged == 1 ? "" : "s") + " skipped");
  }
  return index;
}

std::string CannotSearch(const std::string& packageText, const std::exception_ptr& failure) {
  return "cannot search '" + packageText + "': " + FailureReason(failure);
}

// The indexes of `packages` that can be searched, in their order; false in
// `every` when one cannot. A package that fails in any way (memory running
// out on a hostile one, say) is one failure among the others, never the end
// of the whole search.
std::vector<OpenedIndex> OpenIndexes(const std::vector<fs::path>& packages, const Options& options,
                                     const search::IndexCache& cache, bool& every) {
  std::vector<OpenedIndex> opened;
  for (const fs::path& path : packages) {
    const std::string packageText = DisplayPath(path);
    try {
      std::unique_ptr<search::SearchIndex> index = OpenIndexOf(path, packageText, options, cache);
      if (index) {
        opened.push_back({packageText, std::move(index)});
        continue;
      }
    } catch (...) {
      Warn(CannotSearch(packageText, std::current_exception()));
    }
    every = false;
  }
  return opened;
}

// A hit, and the index it came from, to cut its snippet from.
struct FoundHit {
  PackageHit found;
  const search::SearchIndex* index = nullptr;
};

// The best hits of every index, ranked together and snippets cut for those
// kept alone. The words are weighed by their counts in all the packages
// searched, added up, so that scores compare between packages: a package of
// one page, weighed alone, would make every word of it common. An index
// that cannot be read is said and left out (false in `every`).
std::vector<PackageHit> SearchTogether(const std::vector<OpenedIndex>& opened,
                                       const Options& options, bool& every) {
  std::vector<std::string> failures(opened.size());
  std::vector<search::WordCounts> counts(opened.size());
  ForEachInParallel(opened.size(), 1, [&](std::size_t i) {
    try {
      counts[i] = opened[i].index->Counts(options.query);
    } catch (...) {
      failures[i] = CannotSearch(opened[i].package, std::current_exception());
    }
  });
  search::WordCounts pooled;
  for (const search::WordCounts& one : counts) pooled.Add(one);
  const search::FindOptions find{.limit = options.limit, .snippets = false, .counts = &pooled};
  std::vector<std::vector<search::Hit>> each(opened.size());
  ForEachInParallel(opened.size(), 1, [&](std::size_t i) {
    if (!failures[i].empty()) return;
    try {
      each[i] = opened[i].index->Find(options.query, find).hits;
    } catch (...) {
      failures[i] = CannotSearch(opened[i].package, std::current_exception());
    }
  });
  std::vector<FoundHit> found;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (!failures[i].empty()) {
      Warn(failures[i]);
      every = false;
      continue;
    }
    for (search::Hit& hit : each[i])
      found.push_back({{opened[i].package, std::move(hit)}, opened[i].index.get()});
  }
  KeepBest(found, options.limit, [](const FoundHit& one) { return one.found.hit.score; });
  std::vector<PackageHit> results;
  for (FoundHit& one : found) {
    std::vector<search::Hit> hit{std::move(one.found.hit)};
    try {
      one.index->Snippets(options.query, hit);
    } catch (...) {
      // The page is still found, and named.
    }
    results.push_back({std::move(one.found.package), std::move(hit.front())});
  }
  return results;
}

// A snippet for a reader: its marks as bold on a terminal, else dropped.
std::string PlainSnippet(std::string_view snippet, bool terminal) {
  std::string text;
  for (const search::SnippetPiece& piece : search::SnippetPieces(snippet)) {
    if (piece.kind == search::SnippetPiece::kText) {
      text += piece.text;
    } else if (terminal) {
      text += piece.kind == search::SnippetPiece::kOpenMark ? "\x1b[1m" : "\x1b[0m";
    }
  }
  return text;
}

void PrintResults(const std::vector<PackageHit>& results, bool json) {
  const bool terminal = platform::IsTerminal(stdout);
  for (const PackageHit& result : results) {
    if (json) {
      std::printf("%s\n", JsonText(HitJson(result)).c_str());
      continue;
    }
    std::printf("package  %s\npath     %s\ntitle    %s\n         %s\n\n", result.package.c_str(),
                result.hit.path.c_str(), result.hit.title.c_str(),
                PlainSnippet(result.hit.snippet, terminal).c_str());
  }
}

// Builds and keeps the index of one package; false, said, when it cannot.
// One with a password is never indexed here: its words reach no file. What
// is said names the package as "it": the server that runs this names it.
bool BuildIndexOf(const fs::path& path, const search::IndexCache& cache) {
  try {
    std::string error;
    const std::unique_ptr<PackageReader> package = PackageReader::Open(path, error);
    if (!package) {
      Warn("cannot open it: " + error);
      return false;
    }
    if (!package->SettingsProblem().empty()) {
      Warn("not a package the handler reads: " + package->SettingsProblem());
      return false;
    }
    if (package->Settings().passwordRequired) {
      Warn("it requires a password: it is indexed only in memory");
      return false;
    }
    if (!OpenPackageIndex(*package, cache, error)) {
      Warn("cannot index it: " + error);
      return false;
    }
    return true;
  } catch (...) {
    Warn("cannot index it: " + FailureReason(std::current_exception()));
    return false;
  }
}

// Builds the indexes of `options.packages` into the cache, at a low
// priority: the server that asks (one package at a time) goes on answering
// meanwhile.
int BuildIndexes(const Options& options) {
  // Failing to lower it only makes the build compete as the server does.
  (void)setpriority(PRIO_PROCESS, 0, kBuildNiceness);
  const search::IndexCache cache(
      search::DefaultCacheFolder(),
      options.text ? search::TextPages::kAll : search::TextPages::kUnlessBesideHtml);
  // An index built in memory here would be lost with the process.
  if (!cache.Refusal().empty()) throw CommandError(cache.Refusal());
  bool every = true;
  for (const char* package : options.packages)
    every = BuildIndexOf(PathFromArgument(package), cache) && every;
  return every ? 0 : 1;
}

}  // namespace

int RunSearch(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) return 0;
  if (options.buildIndex) return BuildIndexes(options);
  const fs::path path = PathFromArgument(options.path);
  std::error_code code;
  const fs::file_status status = fs::status(path, code);
  if (!fs::exists(status))
    throw CommandError("cannot open '" + DisplayPath(path) + "': no such file");
  const std::vector<fs::path> packages =
      fs::is_directory(status) ? PackagesUnder(path) : std::vector<fs::path>{path};

  // A cache that cannot be used only costs the time to index again.
  const search::IndexCache cache(
      search::DefaultCacheFolder(),
      options.text ? search::TextPages::kAll : search::TextPages::kUnlessBesideHtml);
  if (!cache.Refusal().empty()) Warn(cache.Refusal());
  bool everyPackage = true;
  // Every package's index stays open until all are searched.
  RaiseDescriptorLimit();
  const std::vector<OpenedIndex> opened = OpenIndexes(packages, options, cache, everyPackage);
  PrintResults(SearchTogether(opened, options, everyPackage), options.json);
  if (std::fflush(stdout) != 0) {
    throw CommandError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return everyPackage ? 0 : 1;
}
