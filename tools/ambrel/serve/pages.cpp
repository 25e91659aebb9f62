/*
 * Assembles the server's HTML as strings, keeping no state between calls. The whole pages other
 * than ReloadPage begin with PageHead, which leaves the body open, and close it themselves;
 * SearchBox, IndexingNotice and WayBackLinks give fragments to set inside a page. For the index,
 * ListPackages walks a folder for relative paths, and IndexPage turns the sections its caller made
 * into headings and lists, one IndexLine for each entry. Text goes through HtmlEscape as it enters
 * markup, and a package's path through EscapeUrlPath before that. WithLinks works on a finished
 * page, putting a ready fragment into it.
 */
#include "tools/ambrel/serve/pages.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "handler/request_dispatch.h"
#include "platform/ascii.h"
#include "platform/utf8.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/text.h"

namespace fs = std::filesystem;

namespace {

// The error and size classes are the ones IndexLine, IndexPage and PasswordFormPage write; a class
// renamed on one side alone loses its styling.
constexpr std::string_view kStyle =
    "<style>body{font-family:sans-serif;margin:2em auto;max-width:42em;padding:0 1em}"
    "li{margin:.3em 0}.error{color:#b00020;font-weight:bold}.size{color:#666}</style>";
// The lock mark: U+1F512, with words for those who cannot see it.
constexpr std::string_view kLockMark =
    "<span class=\"lock\" title=\"needs a password\" aria-label=\"needs a password\">"
    "\xF0\x9F\x94\x92</span>";

// `shownFrom` is where the name shown starts: past the folder's name.
std::string IndexLine(const IndexEntry& entry, std::size_t shownFrom) {
  // The trailing '/' names the start file and makes its relative links
  // resolve inside the package.
  std::string line = "<li><a href=\"/" + HtmlEscape(EscapeUrlPath(entry.path)) + "/\">" +
                     HtmlEscape(std::string_view(entry.path).substr(shownFrom)) + "</a>";
  if (entry.locked) line += " " + std::string(kLockMark);
  if (entry.title) line += " &mdash; <span class=\"title\">" + HtmlEscape(*entry.title) + "</span>";
  // An unknown size leaves the mark out, while a size of zero is known and shown as "0 bytes". The
  // title keeps the exact count that ReadableSize rounds.
  if (entry.size) {
    line += " <span class=\"size\" title=\"" + std::to_string(*entry.size) + " bytes\">" +
            ReadableSize(*entry.size) + "</span>";
  }
  return line + "</li>\n";
}

// Where `tag` last starts in `page`, in any letter case; npos for nowhere.
std::size_t LastTag(std::string_view page, std::string_view tag) {
  // The start is one past the last place the tag fits, because the condition steps down before the
  // body runs: 10 bytes and a tag of 7 start at 4 and try 3, 2, 1, 0. A page shorter than the tag
  // starts at 0 and is not searched; subtracting there would wrap around.
  for (std::size_t at = page.size() >= tag.size() ? page.size() - tag.size() + 1 : 0; at-- > 0;) {
    const std::string_view here = page.substr(at, tag.size());
    if (AsciiEqualFolded(here, tag)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string PageHead(std::string_view title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
         "</title>" + std::string(kStyle) + "</head><body>\n";
}

// The script waits 150 ms after the last keystroke, then asks for suggestions with the typed words
// alone; the package limits only the submitted search. An answer is dropped when `asked` has
// changed meanwhile, so a slow reply cannot replace a newer list. `links` has no prototype, so a
// typed word such as "constructor" finds no inherited property. A link must start with exactly one
// slash, since two would name another host.
std::string SearchBox(std::string_view query, const std::optional<std::string>& package) {
  std::string box =
      "<form action=\"/search\" method=\"get\" role=\"search\">\n"
      "<input type=\"search\" name=\"q\" id=\"q\" list=\"suggestions\" autocomplete=\"off\" "
      "size=\"40\" value=\"" +
      HtmlEscape(query) + "\">\n";
  if (package) {
    box += "<input type=\"hidden\" name=\"package\" value=\"" + HtmlEscape(*package) + "\">\n";
  }
  // The suggestions are set as text, never as markup. Choosing one from the
  // list opens its page (or, for the last, runs the search); only a link of
  // this server is followed.
  box += std::string(
      "<button type=\"submit\" id=\"search\">Search</button>\n"
      "<datalist id=\"suggestions\"></datalist>\n"
      "</form>\n"
      "<script>(function(){var q=document.getElementById('q'),"
      "list=document.getElementById('suggestions'),timer=0,asked='',links=Object.create(null);"
      "q.addEventListener('input',function(e){var l=links[q.value];"
      "if(l&&(e.inputType===undefined||e.inputType==='insertReplacementText')&&"
      "l.charAt(0)==='/'&&l.charAt(1)!=='/'){location.href=l;return;}"
      "clearTimeout(timer);timer=setTimeout(function(){"
      "var typed=q.value.trim();if(typed===asked)return;asked=typed;"
      "if(typed===''){list.replaceChildren();links=Object.create(null);return;}"
      "fetch('/suggest?q='+encodeURIComponent(q.value.replace(/^\\s+/,'')),"
      "{credentials:'same-origin'})"
      ".then(function(r){return r.ok?r.json():[];}).then(function(titles){"
      "if(typed!==asked)return;links=Object.create(null);"
      "list.replaceChildren.apply(list,titles.map(function(t){"
      "var o=document.createElement('option');o.value=t.title;"
      "if(typeof t.link==='string')links[t.title]=t.link;return o;}));})"
      ".catch(function(){});},150);});})();</script>\n");
  return box;
}

// Works in one pass, so the ampersand of a replacement is not escaped again. Both quote marks are
// replaced, which lets the result stand in an attribute value as well as in text. Bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

std::string EscapeUrlPath(std::string_view path) {
  return PercentEncode(path,
                       [](unsigned char byte) { return IsUnreservedByte(byte) || byte == '/'; });
}

std::vector<std::string> ListPackages(const fs::path& realRoot, int maxDepth,
                                      std::size_t maxCount) {
  std::vector<std::string> packages;
  std::error_code error;
  // A root that cannot be opened sets `error`, so the loop does not run and the list is empty. A
  // failure later in the walk keeps what was found until then.
  fs::recursive_directory_iterator entry(realRoot, fs::directory_options::skip_permission_denied,
                                         error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    // An entry that cannot be looked at is passed over; only a failure of the
    // walk itself ends it.
    std::error_code unreadable;
    // The folder and regular-file tests follow a link to its target, so links are told apart
    // first; otherwise a linked file would be listed.
    const bool isSymlink = entry->is_symlink(unreadable);
    const bool isFolder = !isSymlink && entry->is_directory(unreadable);
    if (isFolder) {
      const std::string name = entry->path().filename().string();
      // Hidden folders (a name that starts with '.') are a program's own,
      // not documents: they are served, but not walked for the list.
      if (entry.depth() >= maxDepth || name.starts_with('.')) {
        entry.disable_recursion_pending();
      }
      continue;
    }
    if (isSymlink || !entry->is_regular_file(unreadable)) continue;
    if (!IsPackageName(Text16FromUtf8(entry->path().filename().string()))) continue;
    // A path that is not UTF-8 is reached by no link (every URL is read as
    // UTF-8), so it is not offered.
    std::string relative = entry->path().lexically_relative(realRoot).generic_string();
    if (!platform::IsUtf8(relative)) continue;
    packages.push_back(std::move(relative));
    // The walk stops here before anything is sorted, so which packages make a full list depends on
    // the directory's order, not on their names.
    if (packages.size() >= maxCount) break;
  }
  std::sort(packages.begin(), packages.end());
  return packages;
}

// Divides by 1024 until the value is below 1024 or the units run out, so larger sizes stay in TiB.
// One decimal is kept below 10: 1536 gives "1.5 KiB", 20480 gives "20 KiB".
std::string ReadableSize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double size = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (size >= 1024 && unit + 1 < std::size(kUnits)) {
    size /= 1024;
    ++unit;
  }
  char text[32];
  // Passing data() to the format is right only because each unit is a view of a whole literal,
  // which ends in a zero byte.
  std::snprintf(text, sizeof text, size < 10 ? "%.1f %s" : "%.0f %s", size, kUnits[unit].data());
  return text;
}

std::string IndexingNotice(const std::vector<std::string>& indexing) {
  // The empty string lets IndexPage append the notice without a test of its own.
  if (indexing.empty()) return {};
  std::string html = "<p id=\"indexing\">Indexing " + std::to_string(indexing.size()) +
                     (indexing.size() == 1 ? " package" : " packages") +
                     "&hellip; not searched until it is done:";
  for (std::size_t i = 0; i < indexing.size(); ++i)
    html += (i == 0 ? " <code>" : ", <code>") + HtmlEscape(indexing[i]) + "</code>";
  return html + ".</p>\n";
}

std::string IndexPage(const std::vector<IndexSection>& sections, IndexNotice notice,
                      const std::vector<std::string>& indexing) {
  const bool packages =
      std::any_of(sections.begin(), sections.end(),
                  [](const IndexSection& section) { return !section.entries.empty(); });
  // The first section decides for them all, so a caller must name either every section or none.
  // Unnamed, the folder's path goes above the list once; named, each section gets its own heading
  // and path.
  const bool named = !sections.empty() && !sections.front().name.empty();
  std::string page = PageHead("Packages");
  page += "<h1>Packages</h1>\n";
  if (!named && !sections.empty()) {
    page += "<p>In <code>" + HtmlEscape(sections.front().realPath.string()) + "</code></p>\n";
  }
  if (notice == IndexNotice::kDocumentSessionEnded) {
    page +=
        "<p class=\"error\" id=\"ended\">The document's session had ended, or was made by "
        "another run of the server: open it again from this list.</p>\n";
  }
  if (packages) {
    page += SearchBox("", std::nullopt) + IndexingNotice(indexing) +
            "<p><a id=\"random\" href=\"/random\">A random page</a></p>\n";
  } else {
    page += "<p>No packages here.</p>\n";
  }
  for (const IndexSection& section : sections) {
    if (named) {
      page += "<h2 id=\"folder-" + HtmlEscape(section.name) + "\">" + HtmlEscape(section.name) +
              "</h2>\n<p>In <code>" + HtmlEscape(section.realPath.string()) + "</code></p>\n";
      // Said for one folder only when another has packages; when none has, the line above the
      // sections has said it already.
      if (section.entries.empty() && packages) page += "<p>No packages here.</p>\n";
    }
    if (section.entries.empty()) continue;
    // Skips the section's name and the slash after it: for the name "docs" it is 5, so "docs/a/b"
    // is shown as "a/b" while the link keeps the whole path. A path shorter than this would make
    // substr throw.
    const std::size_t shownFrom = named ? section.name.size() + 1 : 0;
    page += "<ul>\n";
    for (const IndexEntry& entry : section.entries) page += IndexLine(entry, shownFrom);
    page += "</ul>\n";
  }
  return page + "</body></html>\n";
}

std::string PasswordFormPage(std::string_view packageName, std::string_view formToken,
                             FormNotice notice) {
  std::string page = PageHead("Password");
  page +=
      "<h1>Password</h1>\n<p><code>" + HtmlEscape(packageName) + "</code> needs a password.</p>\n";
  if (notice == FormNotice::kInvalidPassword) {
    page += "<p class=\"error\" id=\"invalid\">Invalid password</p>\n";
  } else if (notice == FormNotice::kExpiredForm) {
    page += "<p class=\"error\" id=\"expired\">The form was not this page's: try again.</p>\n";
  }
  // The form names no action, so the browser posts to the address it is on. The hidden token comes
  // back with the password, and IsOwnFormPost compares it with the session's before the post is
  // acted on.
  page +=
      "<form method=\"post\" autocomplete=\"off\">\n"
      "<input type=\"hidden\" name=\"form_token\" value=\"" +
      HtmlEscape(formToken) +
      "\">\n"
      "<input type=\"password\" name=\"password\" id=\"password\" autofocus>\n"
      "<button type=\"submit\" id=\"submit\">Open</button>\n"
      "</form>\n";
  return page + "</body></html>\n";
}

std::string NoticePage(std::string_view title, std::string_view text) {
  return PageHead(title) + "<h1>" + HtmlEscape(title) + "</h1>\n<p>" + HtmlEscape(text) +
         "</p>\n</body></html>\n";
}

// The addresses are escaped for HTML only, so the caller passes them already percent-encoded.
std::string WayBackLinks(const std::optional<std::string>& startPath,
                         std::string_view indexAddress) {
  std::string links = "<p id=\"way-back\">";
  if (startPath) {
    links += "<a id=\"start-page\" href=\"" + HtmlEscape(*startPath) +
             "\">This package's start page</a> | ";
  }
  return links + "<a id=\"index-page\" href=\"" + HtmlEscape(indexAddress) +
         "\">All packages</a></p>\n";
}

std::string WithLinks(std::string_view page, std::string_view links) {
  // The last match is taken because a script or a comment may hold the same text earlier. With the
  // tag at byte 86 of 100, the result is bytes 0 to 85, the links, then bytes 86 to 99 as they
  // were.
  const std::size_t end = LastTag(page, "</body>");
  std::string linked(page.substr(0, end == std::string_view::npos ? page.size() : end));
  linked += links;
  if (end != std::string_view::npos) linked += page.substr(end);
  return linked;
}

std::string ReloadPage(std::string_view ownPath) {
  // Escaped for the two attributes but not percent-encoded: the path is as sent, and encoding it
  // again would change its percent signs. The visible link serves a browser that does not follow
  // the refresh.
  const std::string target = HtmlEscape(ownPath);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         target + "\"><title>Opening</title></head><body>\n<p><a href=\"" + target +
         "\">Continue</a></p>\n</body></html>\n";
}
