#include "handler/request_dispatch.h"

#include <array>
#include <string>

#include "codec/ascii.h"
#include "handler/protocol_handler.h"
#include "platform/file.h"
#include "platform/url.h"

namespace {

constexpr std::size_t npos = std::u16string_view::npos;

bool EqualsIgnoringAsciiCase(std::u16string_view text, std::u16string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiLower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

// Runs the platform's canonicalisation, growing the output once when the
// first guess at its size was too small.
bool Canonicalize(const char16_t* url, WideBuffer& canonical) {
  NarrowBuffer narrowUrl;
  narrowUrl.AssignWide(url);
  const std::u16string_view urlText(url == nullptr ? u"" : url);
  DWORD capacity = static_cast<DWORD>(urlText.size() + 101);
  NarrowBuffer output(static_cast<int>(capacity));
  platform::CanonicalizeResult result =
      platform::CanonicalizeUrl(narrowUrl.Text(), output.Text(), capacity);
  if (!result.ok && result.lastError == ERROR_INSUFFICIENT_BUFFER) {
    capacity = result.length + 1;
    output = NarrowBuffer(static_cast<int>(capacity));
    result = platform::CanonicalizeUrl(narrowUrl.Text(), output.Text(), capacity);
  }
  if (!result.ok) return false;
  canonical.AssignNarrow(output.Text());
  return true;
}

void TurnSlashesIntoBackslashes(WideBuffer& path) {
  for (char16_t* c = path.Text(); *c != u'\0'; ++c) {
    if (*c == u'/') *c = u'\\';
  }
}

void AssignView(WideBuffer& buffer, std::u16string_view text) {
  buffer.Assign(std::u16string(text).c_str());
}

}  // namespace

bool IsPackageName(std::u16string_view name) {
  static constexpr std::array<std::u16string_view, 5> kPackageExtensions = {
      u".wlr", u".qzv", u".amb", u".dbx", u".jxp"};
  const std::size_t dot = name.rfind(u'.');
  if (dot == npos) return false;
  const std::u16string_view extension = name.substr(dot);
  for (const std::u16string_view candidate : kPackageExtensions) {
    if (EqualsIgnoringAsciiCase(extension, candidate)) return true;
  }
  return false;
}

void ParseQuery(std::u16string_view query, NarrowBuffer& queryPassword) {
  while (!query.empty()) {
    const std::size_t amp = query.find(u'&');
    const std::u16string_view token = query.substr(0, amp);
    query = amp == npos ? std::u16string_view() : query.substr(amp + 1);
    const std::size_t equals = token.find(u'=');
    if (equals == npos) continue;
    if (EqualsIgnoringAsciiCase(token.substr(0, equals), u"ambpswd")) {
      queryPassword.AssignWide(std::u16string(token.substr(equals + 1)).c_str());
    }
  }
}

bool FileExists(const char* path) { return platform::FileExists(path); }

HRESULT ProtocolHandler::ProcessRequest(const char16_t* url) {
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
  return S_OK;
}

void ProtocolHandler::RunRequest(const char16_t* canonicalUrl) {
  const std::u16string_view url(canonicalUrl);
  const std::u16string_view scheme = url.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(scheme, u"amb") && !EqualsIgnoringAsciiCase(scheme, u"jxp")) {
    throw ErrorPage::kInvalidUrl;
  }
  const std::size_t slashes = url.find(u"//");
  if (slashes == npos) throw ErrorPage::kInvalidUrl;
  std::u16string_view request = url.substr(slashes + 2);

  NarrowBuffer queryPassword(256);
  bool isPackage = false;
  const std::size_t dot = request.find(u'.');
  const std::size_t slash = dot == npos ? npos : request.find(u'/', dot);
  if (slash != npos) {
    // A name with an extension followed by a path: the file, then what is
    // inside it (or, for a plain file, the rest of the URL).
    AssignView(filePath, request.substr(0, slash));
    isPackage = IsPackageName(filePath.Text());
    ReportProgress(BINDSTATUS_FINDINGRESOURCE, filePath.Text());
    std::u16string_view inner = request.substr(slash);
    const std::size_t question = inner.find(u'?');
    if (question != npos) {
      ParseQuery(inner.substr(question + 1), queryPassword);
      inner = inner.substr(0, question);
    }
    AssignView(innerPath, inner);
  } else {
    const std::size_t question = request.find(u'?');
    if (question != npos) {
      ParseQuery(request.substr(question + 1), queryPassword);
      request = request.substr(0, question);
    }
    if (!request.empty() && request.back() == u'/') request.remove_suffix(1);
    if (request == u"blank") throw ErrorPage::kBlank;
    AssignView(filePath, request);
    ReportProgress(BINDSTATUS_FINDINGRESOURCE, filePath.Text());
    isPackage = IsPackageName(request);
    if (!isPackage) {
      const std::size_t lastSeparator = request.find_last_of(u"\\/");
      if (lastSeparator != npos) {
        innerPath.Format(u"/%s", std::u16string(request.substr(lastSeparator + 1)).c_str());
      } else {
        innerPath.Assign(filePath.Text());
      }
    }
    SetMimeTypeFromName(filePath.Text());
  }

  TurnSlashesIntoBackslashes(filePath);
  NarrowBuffer narrowPath;
  narrowPath.AssignWide(filePath.Text());
  if (!FileExists(narrowPath.Text())) throw ErrorPage::kFileNotFound;

  if (isPackage) {
    ServePackageStream(filePath.Text(), queryPassword.Text());
  } else if (!ServePlainFile(filePath.Text())) {
    throw ErrorPage::kFileReadFailed;
  }

  ReportProgress(BINDSTATUS_CONNECTING, innerPath.Text());
  ReportProgress(BINDSTATUS_SENDINGREQUEST, innerPath.Text());
  response->Rewind();
  byteCount = static_cast<std::uint32_t>(response->Size());
}
