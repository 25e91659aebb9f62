#include "handler/request_dispatch.h"

#include <optional>
#include <string>

#include "codec/ascii.h"
#include "handler/protocol_handler.h"
#include "platform/file.h"

namespace {

// The URL after the platform's canonicalisation, as 16-bit text.
bool Canonicalize(const char16_t* url, WideBuffer& canonical) {
  NarrowBuffer narrowUrl;
  narrowUrl.AssignWide(url);
  const std::optional<std::string> output = CanonicalizeRequestUrl(narrowUrl.Text());
  if (!output) return false;
  canonical.AssignNarrow(output->c_str());
  return true;
}

void TurnSlashesIntoBackslashes(WideBuffer& path) {
  for (char16_t* c = path.Text(); *c != u'\0'; ++c) {
    if (*c == u'/') *c = u'\\';
  }
}

}  // namespace

bool FileExists(const char* path) { return platform::FileExists(path); }

// Every failure ends here: a URL that cannot be canonicalised, or memory
// that runs out before any answer can be written, as an HRESULT; anything a
// step of the request raises, as an error page or a message text.
HRESULT ProtocolHandler::ProcessRequest(const char16_t* url) {
  try {
    WideBuffer canonical(256);
    if (!Canonicalize(url, canonical)) return E_FAIL;
    try {
      RunRequest(canonical.Text());
    } catch (const ErrorPageId& page) {
      ServeErrorPage(page);
    } catch (const MessageFailure& failure) {
      ServeMessage(failure.text);
    } catch (...) {
      ServeErrorPage(ErrorPage::kUnhandledException);
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void ProtocolHandler::RunRequest(const char16_t* canonicalUrl) {
  const std::optional<RequestUrl> url = ParseRequestUrl(canonicalUrl);
  if (!url) throw ErrorPage::kInvalidUrl;
  if (url->blank) throw ErrorPage::kBlank;
  filePath.Assign(url->file.c_str());
  innerPath.Assign(url->innerPath.c_str());
  ReportProgress(BINDSTATUS_FINDINGRESOURCE, filePath.Text());
  // A plain file reached through its inner path gets no type; a package's
  // stream gets the type of its own name.
  if (!url->hasInnerPath) SetMimeTypeFromName(filePath.Text());

  TurnSlashesIntoBackslashes(filePath);
  NarrowBuffer narrowPath;
  narrowPath.AssignWide(filePath.Text());
  if (!FileExists(narrowPath.Text())) throw ErrorPage::kFileNotFound;

  if (url->isPackage) {
    NarrowBuffer queryPassword(256);
    queryPassword.AssignWide(url->queryPassword.c_str());
    ServePackageStream(filePath.Text(), queryPassword.Text());
  } else if (!ServePlainFile(filePath.Text())) {
    throw ErrorPage::kFileReadFailed;
  }

  ReportProgress(BINDSTATUS_CONNECTING, innerPath.Text());
  ReportProgress(BINDSTATUS_SENDINGREQUEST, innerPath.Text());
  response->Rewind();
  byteCount = static_cast<std::uint32_t>(response->Size());
}
