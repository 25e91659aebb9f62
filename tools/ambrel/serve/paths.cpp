#include "tools/ambrel/serve/paths.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "handler/request_url.h"
#include "tools/ambrel/percent.h"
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

// Where the file part of `relative` ends: after the first name that is a
// package's, or at its end when none is.
std::size_t EndOfFile(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == npos ? relative.size() : slash;
    if (IsPackageName(relative.substr(start, end - start))) return end;
    if (slash == npos) break;
    start = slash + 1;
  }
  return relative.size();
}

// The password of the query as the handler reads it: the escapes decoded
// first, then the pairs split. Nothing when the query decodes to a zero byte.
std::optional<std::string> QueryPasswordOf(std::string_view query) {
  // Most requests carry no query: nothing to decode or convert.
  if (query.empty()) return std::string();
  const std::optional<std::string> decoded = DecodePercentEscapes(query);
  if (!decoded) return std::nullopt;
  return Utf8FromText16(QueryPassword(Text16FromUtf8(*decoded)).c_str());
}

}  // namespace

std::optional<std::string> RootProblem(const fs::path& realRoot) {
  std::error_code error;
  if (!fs::is_directory(realRoot, error)) return "not a folder";
  // Request paths and the package cache take '\' for a folder separator, as
  // the browser's URLs do: a root named with one could never be reached.
  if (realRoot.native().find('\\') != npos) return "its path holds a '\\'";
  return std::nullopt;
}

MappingResult MapRequestPath(const ServedRoot& root, const ServedRoot::Folder& folder,
                             std::string_view decodedPath, std::string_view query) {
  MappingResult result;
  if (!decodedPath.starts_with('/') || decodedPath.find('\0') != npos) return result;
  std::optional<std::string> queryPassword = QueryPasswordOf(query);
  if (!queryPassword) return result;
  std::string relative(decodedPath.substr(1));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  result.refusal = PathRefusal::kOutside;
  if (HasDotSegment(relative)) return result;

  const std::size_t fileEnd = EndOfFile(relative);
  std::optional<ServedRoot::Located> located =
      root.Locate(folder.name, std::string_view(relative).substr(0, fileEnd));
  if (!located) return result;
  MappedRequest mapped;
  mapped.realRoot = folder.realPath;
  mapped.file = std::move(located->realPath);
  mapped.version = located->version;
  mapped.isPackage = IsPackageName(std::string_view(relative).substr(0, fileEnd));
  if (mapped.isPackage) mapped.innerPath = relative.substr(fileEnd);
  mapped.namesPackageOnly = mapped.isPackage && fileEnd == relative.size();
  mapped.document = '/' + std::move(relative);
  mapped.queryPassword = std::move(*queryPassword);
  result.mapped = std::move(mapped);
  return result;
}

std::optional<std::string> PackageOfPath(std::string_view decodedPath) {
  if (!decodedPath.starts_with('/')) return std::nullopt;
  std::string relative(decodedPath.substr(1));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const std::size_t fileEnd = EndOfFile(relative);
  if (!IsPackageName(std::string_view(relative).substr(0, fileEnd))) return std::nullopt;
  relative.resize(fileEnd);
  return relative;
}

Request RequestOf(const MappedRequest& mapped, std::unique_ptr<OpenedPackage> package) {
  RequestUrl url;
  url.isPackage = mapped.isPackage;
  url.hasInnerPath = !mapped.innerPath.empty();
  const std::string& name = mapped.file.filename().native();
  // The core reads the URL's own spelling of the file only for the type of
  // one named without an inner path, which its last name gives.
  if (!url.hasInnerPath) url.file = Text16FromUtf8(name);
  // A plain file is named by its last name, as the handler names one given
  // without an inner path.
  url.innerPath = mapped.isPackage ? Text16FromUtf8(mapped.innerPath) : u'/' + Text16FromUtf8(name);
  url.queryPassword = Text16FromUtf8(mapped.queryPassword);
  Request request{.url = RequestTarget(std::move(url)), .openedPackage = std::move(package)};
  request.url->filePath = mapped.file.native();
  return request;
}
