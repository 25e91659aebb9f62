#include "tools/ambrel/package_url.h"

#include <system_error>

#include "handler/request_url.h"
#include "tools/ambrel/percent.h"

namespace {

// The handler decodes escapes: '%' and '#' are written as escapes.
std::string EscapedPath(std::string_view path) {
  return PercentEncode(path, [](unsigned char byte) { return byte != '%' && byte != '#'; });
}

// In the inner path blanks and control characters are escaped too.
std::string EscapedInnerPath(std::string_view inner) {
  return PercentEncode(inner, [](unsigned char byte) {
    return byte != '%' && byte != '#' && byte > 0x20 && byte != 0x7F;
  });
}

// Whether the handler, given the decoded URL of `path` and `inner`, opens
// `path` and looks for `inner` in it.
bool SplitsBackInto(const std::string& path, std::string_view inner) {
  std::string expectedInner = "/";
  expectedInner += inner;
  const std::string decoded = "ambrel://" + path + expectedInner;
  const std::optional<NarrowRequestUrl> parsed = ParseRequestUrl(std::string_view(decoded));
  return parsed && parsed->isPackage && parsed->hasInnerPath && parsed->file == path &&
         parsed->innerPath == expectedInner;
}

}  // namespace

std::optional<std::string> PackageStreamUrl(const fs::path& package, std::string_view inner) {
  std::error_code ignored;
  const fs::path absolute = fs::absolute(package, ignored).lexically_normal();
  const fs::path relative = absolute.lexically_relative(fs::current_path(ignored));
  for (const fs::path& candidate : {absolute, relative}) {
    if (candidate.empty() || *candidate.begin() == "..") continue;
    const std::string path = GenericDisplayPath(candidate);
    if (!SplitsBackInto(path, inner)) continue;
    return "ambrel://" + EscapedPath(path) + "/" + EscapedInnerPath(inner);
  }
  return std::nullopt;
}
