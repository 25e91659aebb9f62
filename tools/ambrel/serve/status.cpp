#include "tools/ambrel/serve/status.h"

#include "handler/request_errors.h"

namespace {

int HttpStatusForPage(std::uint32_t page) {
  switch (page) {
    case ErrorPage::kNoStartFile.id:
    case ErrorPage::kStreamNotFound.id:
    case ErrorPage::kPathNotFound.id:
    case ErrorPage::kFileNotFound.id:
      return 404;
    // Its text speaks of an error, but what brings it after the package has
    // opened is a sub-storage that is not there (the storage layer reports a
    // missing child as a missing file, not a missing path).
    case ErrorPage::kPathOpenFailed.id:
      return 404;
    case ErrorPage::kPathInvalid.id:
    case ErrorPage::kInvalidUrl.id:
    case ErrorPage::kNoFileExtension.id:
      return 400;
    case ErrorPage::kNoValidPassword.id:
      return 401;
    case ErrorPage::kBlank.id:
      return 200;
    default:
      // kBadSecurityInfo, kUnhandledException, the open and read failures,
      // and any page added later.
      return 500;
  }
}

}  // namespace

int HttpStatusFor(const FetchOutcome& fetched) {
  if (FAILED(fetched.startResult)) return 400;  // the URL could not be canonicalised
  if (fetched.message) return 500;
  if (fetched.errorPage != 0) return HttpStatusForPage(fetched.errorPage);
  return 200;
}

bool NeedsPassword(const FetchOutcome& fetched) {
  return SUCCEEDED(fetched.startResult) && fetched.errorPage == ErrorPage::kNoValidPassword.id;
}
