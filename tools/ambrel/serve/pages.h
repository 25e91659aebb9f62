// The pages `ambrel serve` writes itself: the index of the served folder, the
// password form, and short notices. Every text taken from a request or a file
// name is escaped for HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string HtmlEscape(std::string_view text);

// Escapes every byte of a path but unreserved characters and '/', so that the
// server's own links survive any file name.
std::string EscapeUrlPath(std::string_view path);

// The packages below `realRoot` as relative paths with '/', sorted: regular
// files with a package extension, not through symbolic links, at most
// `maxDepth` folders down and `maxCount` in all. Folders whose names hold a
// '.' are left out: the URL grammar cannot reach a package inside them.
std::vector<std::string> ListPackages(const std::filesystem::path& realRoot, int maxDepth,
                                      std::size_t maxCount);

// A page's start: its title, its style, up to the opening <body>.
std::string PageHead(std::string_view title);

// The search box: a form that asks /search for `query` (in `package` only,
// when given), with suggestions from /suggest as the words are typed.
std::string SearchBox(std::string_view query, const std::optional<std::string>& package);

// One line of the index: a file the list names, and what is known of it.
struct IndexEntry {
  std::string path;  // below the root, '/'-separated
  // Nothing when the file could not be looked at.
  std::optional<std::uint64_t> size;
  // It asks a password that the session has not given: nothing of its
  // content is shown.
  bool locked = false;
  // Its start page's title, as the package wrote it (text, never markup).
  std::optional<std::string> title;
};

// The index's lines of one served folder.
struct IndexSection {
  std::string name;  // its short name, "" when it is the one folder served
  std::filesystem::path realPath;
  std::vector<IndexEntry> entries;  // their paths start with the name and '/'
};

// A size as a reader takes it in: bytes, KiB, MiB or GiB.
std::string ReadableSize(std::uint64_t bytes);

// The packages (paths below the root) whose index is being built meanwhile:
// their pages are not searched yet. Empty when there are none.
std::string IndexingNotice(const std::vector<std::string>& indexing);

// A line above the list: why the browser was brought here.
enum class IndexNotice { kNone, kDocumentSessionEnded };
// A folder without a name is listed as the one folder served. `indexing`
// names the packages whose search index is still being built.
std::string IndexPage(const std::vector<IndexSection>& sections,
                      IndexNotice notice = IndexNotice::kNone,
                      const std::vector<std::string>& indexing = {});

// The form that stands where the password dialog would come up. It posts to
// the page it is on, so that no password ever goes into a URL, with the
// session's form token.
enum class FormNotice { kNone, kInvalidPassword, kExpiredForm };
std::string PasswordFormPage(std::string_view packageName, std::string_view formToken,
                             FormNotice notice);

std::string NoticePage(std::string_view title, std::string_view text);

// The links an error answer offers to go on from: the package's start page
// (`startPath`, a path of the answer's own origin, when the request was
// inside a package) and the index (`indexAddress`, absolute).
std::string WayBackLinks(const std::optional<std::string>& startPath,
                         std::string_view indexAddress);

// `page` with `links` before its closing </body>, or after it all when it has
// none. Only ASCII is added, so the page's own charset still reads it.
std::string WithLinks(std::string_view page, std::string_view links);

// A page that opens `ownPath` (a path and query of this origin, as sent) at
// once, from this origin: what the browser then sends is what it sends to
// its own pages.
std::string ReloadPage(std::string_view ownPath);
