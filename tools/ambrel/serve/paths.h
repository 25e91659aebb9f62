// From an HTTP request path to the `ambrel` URL that the request path runs,
// confined to the served folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Why a request path was not mapped.
enum class PathRefusal {
  kMalformed,  // not a path the handler can be given: answer 400
  kOutside,    // it would reach a file outside the served folder: answer 403
};

struct MappedRequest {
  std::string url;             // ambrel://<root>/<relative>[?query], UTF-8
  std::filesystem::path file;  // the real path of the file the handler opens
  bool isPackage = false;
  bool namesPackageOnly = false;  // a package with no inner path at all
};

struct MappingResult {
  std::optional<MappedRequest> mapped;
  PathRefusal refusal = PathRefusal::kMalformed;
};

// Why a folder cannot be served, or nothing when it can. `realRoot` is the
// folder's real path.
std::optional<std::string> RootProblem(const std::filesystem::path& realRoot);

// `decodedPath` is the request path with its escapes decoded (it starts with
// '/'); `query` is the raw query text without its '?' (escaped, as the
// handler's URLs carry it). The URL is split as the handler splits it
// (handler/request_url.h), and the file it opens (backslashes counting as
// slashes) must resolve, symbolic links and all, to a path inside
// `realRoot`. Segments "." and ".." are refused outright: a browser never
// sends them.
MappingResult MapRequestPath(const std::filesystem::path& realRoot, std::string_view decodedPath,
                             std::string_view query);

// True when the real path of `path` is `realRoot` or below it.
bool IsInside(const std::filesystem::path& realRoot, const std::filesystem::path& path);
