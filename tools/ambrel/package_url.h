// The `ambrel` URL of a stream inside a package, built so that the handler
// splits it back into exactly that package and that inner path
// (handler/request_url.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/ambrel/files.h"

// ambrel://<package>/<inner> (UTF-8), or nothing when no spelling of the
// package's path survives the split: the package is written absolute with
// forward slashes, or else relative to the current folder, whichever puts no
// '.' before the package's own name. `inner` is '/'-separated, without a
// leading '/' and without '?'. '%' and '#' are escaped everywhere, and blanks
// and control characters in the inner path, since the handler decodes
// escapes.
std::optional<std::string> PackageStreamUrl(const fs::path& package, std::string_view inner);
