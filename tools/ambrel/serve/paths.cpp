#include "tools/ambrel/serve/paths.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "handler/request_dispatch.h"
#include "platform/url.h"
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

std::optional<std::string> Canonical(const std::string& url) {
  std::vector<char> buffer(url.size() + 101);
  platform::CanonicalizeResult result =
      platform::CanonicalizeUrl(url.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (!result.ok && result.lastError == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(result.length + 1);
    result =
        platform::CanonicalizeUrl(url.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (!result.ok) return std::nullopt;
  return std::string(buffer.data());
}

struct HandlerFile {
  std::string path;  // with slashes
  bool namesPackageOnly = false;
};

// The file part of a canonical URL's request text, split as the handler
// splits it.
HandlerFile FileOfRequest(std::string_view request) {
  HandlerFile file;
  const std::size_t dot = request.find('.');
  const std::size_t slash = dot == npos ? npos : request.find('/', dot);
  if (slash != npos) {
    file.path = std::string(request.substr(0, slash));
  } else {
    request = request.substr(0, request.find('?'));
    if (!request.empty() && request.back() == '/') request.remove_suffix(1);
    file.path = std::string(request);
    file.namesPackageOnly = true;
  }
  std::replace(file.path.begin(), file.path.end(), '\\', '/');
  return file;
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
  const std::optional<std::string> canonical = Canonical(url);
  result.refusal = PathRefusal::kMalformed;
  if (!canonical) return result;
  const std::size_t slashes = canonical->find("//");
  if (slashes == npos) return result;
  const HandlerFile file = FileOfRequest(std::string_view(*canonical).substr(slashes + 2));

  result.refusal = PathRefusal::kOutside;
  const fs::path filePath(file.path);
  if (!filePath.is_absolute() || !IsInside(realRoot, filePath)) return result;
  std::error_code error;
  MappedRequest mapped;
  mapped.url = std::move(url);
  mapped.file = fs::weakly_canonical(filePath, error);
  mapped.isPackage = IsPackageName(Text16FromUtf8(file.path));
  mapped.namesPackageOnly = mapped.isPackage && file.namesPackageOnly;
  result.mapped = std::move(mapped);
  return result;
}
