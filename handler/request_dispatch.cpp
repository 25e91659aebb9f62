#include "handler/request_dispatch.h"

#include <optional>
#include <string>

#include "handler/request.h"
#include "handler/request_steps.h"
#include "package/package_access.h"
#include "package/request_policy.h"
#include "platform/file.h"

namespace {

// The request up to its body; every failure is raised.
void ServeRequest(RequestRun& run, const Request& request,
                  std::unique_ptr<OpenedPackage> openedPackage) {
  if (!request.url) throw ErrorPage::kInvalidUrl;
  const RequestTarget& url = *request.url;
  if (url.blank) throw ErrorPage::kBlank;
  run.innerPath.Assign(url.innerPath.c_str());
  // A plain file reached through its inner path gets no type; a package's
  // stream gets the type of its own name.
  if (!url.hasInnerPath) SetMimeTypeFromName(run, url.file.c_str());

  const char* filePath = url.filePath.c_str();
  // A package its caller opened is there: looking its path up again would
  // only ask the file system twice.
  const bool opened = url.isPackage && openedPackage != nullptr;
  if (!opened && !FileExists(filePath)) throw ErrorPage::kFileNotFound;

  if (url.isPackage) {
    const NarrowBuffer queryPassword = QueryPasswordForAccess(url.queryPassword.c_str());
    ServePackageStream(run, filePath, queryPassword.Text(), std::move(openedPackage));
  } else if (!ServePlainFile(run, filePath)) {
    throw ErrorPage::kFileReadFailed;
  }
}

}  // namespace

bool FileExists(const char* path) { return platform::FileExists(path); }

// Every failure of the request ends here, as the page or the text that
// answers it; only memory that runs out while the answer is made is raised.
Answer AnswerRequest(Request request, RequestPolicy& policy, platform::ComPtr<MemoryStream> body) {
  Answer answer;
  answer.body = std::move(body);
  RequestRun run{policy, *answer.body.Get()};
  try {
    ServeRequest(run, request, std::move(request.openedPackage));
  } catch (const ErrorPageId& page) {
    answer.kind = AnswerKind::kErrorPage;
    answer.errorPage = page.id & 0xFFFFu;
  } catch (const MessageFailure& failure) {
    answer.kind = AnswerKind::kMessage;
    ServeMessage(run.body, failure.text);
  } catch (...) {
    answer.kind = AnswerKind::kErrorPage;
    answer.errorPage = ErrorPage::kUnhandledException.id;
  }
  if (answer.kind == AnswerKind::kErrorPage)
    ServeErrorPage(run.body, ErrorPageId{answer.errorPage});
  run.body.Rewind();
  answer.mimeType = run.mimeType.Text();
  answer.innerPath = run.innerPath.Text();
  return answer;
}

platform::ComPtr<MemoryStream> NewBodyStream(RequestPolicy& policy) {
  return platform::ComPtr<MemoryStream>(new MemoryStream(0, 4096, nullptr, policy.Memory()));
}

std::optional<Request> RequestOfUrl(const char16_t* url) {
  NarrowBuffer narrowUrl;
  narrowUrl.AssignWide(url);
  const std::optional<std::string> canonical = CanonicalizeRequestUrl(narrowUrl.Text());
  if (!canonical) return std::nullopt;
  const WideBuffer wideCanonical(canonical->c_str());
  return Request{.url = ParseRequestUrl(wideCanonical.Text()), .openedPackage = nullptr};
}
