#include "tools/ambrel/serve/paths.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "handler/request_url.h"
#include "tools/ambrel/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool HasDotSegment(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    path = slash == npos ? std::string_view() : path.substr(slash + 1);
  }
  return false;
}

// The handler decodes escapes once more, so a '%' of the file name must reach
// it escaped.
std::string EscapePercent(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

// The file that the handler opens for `url`, with slashes, split as the
// handler splits it; nothing when the URL cannot be canonicalised or split.
std::optional<NarrowRequestUrl> HandlerFileOf(const std::string& url) {
  const std::optional<std::string> canonical = CanonicalizeRequestUrl(url.c_str());
  if (!canonical) return std::nullopt;
  std::optional<NarrowRequestUrl> parsed = ParseRequestUrl(std::string_view(*canonical));
  if (parsed) std::replace(parsed->file.begin(), parsed->file.end(), '\\', '/');
  return parsed;
}

}  // namespace

std::optional<std::string> RootProblem(const fs::path& realRoot) {
  std::error_code error;
  if (!fs::is_directory(realRoot, error)) return "not a folder";
  const std::string text = realRoot.string();
  // The handler would split the URL inside the folder's own path.
  if (text.find('.') != npos) return "its path holds a '.', which the URL grammar cannot carry";
  if (text.find_first_of("?%\\") != npos) return "its path holds a '?', '%' or '\\'";
  return std::nullopt;
}

bool IsInside(const fs::path& realRoot, const fs::path& path) {
  std::error_code error;
  const fs::path real = fs::weakly_canonical(path, error);
  if (error) return false;
  const auto [rootEnd, pathAt] =
      std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end());
  return rootEnd == realRoot.end();
}

MappingResult MapRequestPath(const fs::path& realRoot, std::string_view decodedPath,
                             std::string_view query) {
  MappingResult result;
  if (!decodedPath.starts_with('/') || decodedPath.find('\0') != npos ||
      decodedPath.find('?') != npos) {
    return result;
  }
  std::string relative(decodedPath.substr(1));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  result.refusal = PathRefusal::kOutside;
  if (HasDotSegment(relative)) return result;

  std::string url = "ambrel://";
  url += EscapePercent(realRoot.generic_string());
  url += '/';
  url += EscapePercent(relative);
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  const std::optional<NarrowRequestUrl> file = HandlerFileOf(url);
  result.refusal = PathRefusal::kMalformed;
  if (!file) return result;

  result.refusal = PathRefusal::kOutside;
  const fs::path filePath(file->file);
  if (!filePath.is_absolute() || !IsInside(realRoot, filePath)) return result;
  std::error_code error;
  MappedRequest mapped;
  mapped.url = std::move(url);
  mapped.file = fs::weakly_canonical(filePath, error);
  // The handler decides on the UTF-16 form of the same text; the extensions
  // are ASCII, so the two agree.
  mapped.isPackage = file->isPackage;
  mapped.namesPackageOnly = mapped.isPackage && !file->hasInnerPath;
  result.mapped = std::move(mapped);
  return result;
}
