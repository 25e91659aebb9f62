// From an HTTP request path to the request the handler's core answers,
// confined to the served folder. The server splits its own paths: a URL's
// grammar is never run over them, so folder names may hold any character a
// file name may.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handler/request.h"
#include "tools/ambrel/serve/root.h"

// Why a request path was not mapped.
enum class PathRefusal {
  kMalformed,  // not a path the handler can be given: answer 400
  kOutside,    // it would reach a file outside the served folder: answer 403
  kNoFolder,   // its first segment names no served folder: answer 404
};

struct MappedRequest {
  std::filesystem::path file;  // the real path of the file that is served
  // The version its name showed when it was mapped, when the name is the
  // regular file itself: what a stored answer is found by (see
  // ServedRoot::Locate), never what tells the file is there.
  std::optional<FileVersion> version;
  // The served folder it was found in (its real path), and the name that
  // folder's request paths start with ("" when there is one folder).
  std::filesystem::path realRoot;
  std::string folderName;
  // The path asked for below the root, slashes only: what answers and their
  // validators are named by.
  std::string document;
  // From the '/' after the package's name on (UTF-8); empty for a plain file
  // and for a package named without one.
  std::string innerPath;
  // The query's password, its escapes decoded; empty for none.
  std::string queryPassword;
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

// `decodedPath` is the request path below `folder`, one of `root`'s, with its
// escapes decoded (it starts with '/'); `query` is the raw query text without
// its '?'. Backslashes count as slashes. The first name on the path that is a
// package's (by its extension) ends the file; what follows is the inner path.
// Without one, the whole path names a plain file. The file must resolve,
// symbolic links and all, beneath the folder's descriptor (ServedRoot::Locate,
// which keeps what it resolved). Segments "." and ".." are refused outright:
// a browser never sends them.
MappingResult MapRequestPath(const ServedRoot& root, const ServedRoot::Folder& folder,
                             std::string_view decodedPath, std::string_view query);

// The package `decodedPath` names, read from the path alone: up to and with
// the first name that is a package's, without the leading '/', backslashes
// as slashes; nothing when it names none.
std::optional<std::string> PackageOfPath(std::string_view decodedPath);

// The request the core answers for `mapped`, going on with `package` (the
// package opened already, or null to have the policy open it). The core is
// handed the real path as it is: UTF-8, '/' between names, its one form.
Request RequestOf(const MappedRequest& mapped, std::unique_ptr<OpenedPackage> package);
