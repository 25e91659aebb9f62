/*
 * Runs one request through a protocol object in the order Start, getters, Read, and gathers the
 * outcome in a Fetched value. Meanwhile RecordingSink turns the object's callbacks into SinkCall
 * records, which tests can compare with ones built by Progress, Data and Result. The remaining
 * functions spell paths and URLs or load error pages for use in expectations.
 */
#include "tests/support/request_runner.h"

#include <cstdio>

#include "handler/protocol_handler_object.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "platform/com_ptr.h"
#include "platform/file_tree.h"
#include "platform/resources.h"

// The names are indexed by kind, so their order must follow the enum's. Each UTF-16 unit beyond
// ASCII prints as one '?'.
void PrintTo(const SinkCall& call, std::ostream* out) {
  static constexpr const char* kNames[] = {"progress", "data", "result"};
  *out << kNames[call.kind] << " " << call.status;
  if (call.kind == SinkCall::kProgress) {
    *out << " ";
    for (const char16_t c : call.text) *out << (c < 0x80 ? static_cast<char>(c) : '?');
  }
  if (call.kind == SinkCall::kData) *out << " " << call.progress << " " << call.progressMax;
}

SinkCall Progress(ULONG status, std::u16string text) {
  return SinkCall{SinkCall::kProgress, status, std::move(text)};
}

// Both counts are equal, as in a single final report: Data(5) prints as "data 12 5 5", 12 being
// the two flags 4 and 8 together.
SinkCall Data(ULONG progress) {
  return SinkCall{SinkCall::kData, BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE, u"",
                  progress, progress};
}

SinkCall Result(HRESULT result) {
  return SinkCall{SinkCall::kResult, static_cast<ULONG>(result), u""};
}

HRESULT STDMETHODCALLTYPE RecordingSink::ReportProgress(ULONG status, LPCWSTR text) {
  // A null text is recorded as empty, so the two compare equal.
  calls.push_back(Progress(status, text == nullptr ? u"" : platform::AsText16(text)));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE RecordingSink::ReportData(DWORD flags, ULONG progress,
                                                    ULONG progressMax) {
  calls.push_back(SinkCall{SinkCall::kData, flags, u"", progress, progressMax});
  return S_OK;
}

HRESULT STDMETHODCALLTYPE RecordingSink::ReportResult(HRESULT result, DWORD, LPCWSTR) {
  calls.push_back(Result(result));
  return S_OK;
}

int NobodyToAsk(const char*) { return kPromptUnavailable; }

Fetched Fetch(const std::u16string& url, ULONG readSize) {
  // Built on the first call and shared by later ones, so whatever state the policy keeps carries
  // over between tests in one process.
  static FileRequestPolicy policy(&NobodyToAsk);
  return Fetch(url, policy, readSize);
}

Fetched Fetch(const std::u16string& url, RequestPolicy& policy, ULONG readSize) {
  Fetched fetched;
  // The protocol object holds the sink until it goes, so the sink lives longer.
  RecordingSink sink;
  void* created = nullptr;
  if (FAILED(CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created, policy)))
    return fetched;
  const auto protocol =
      platform::ComPtr<IInternetProtocol>::Adopt(static_cast<IInternetProtocol*>(created));
  fetched.startResult = protocol->Start(platform::AsWide(url.c_str()), &sink, &sink, 0, 0);
  const auto* handler = static_cast<ProtocolHandlerObject*>(protocol.Get());
  fetched.mimeType = handler->MimeType().Text();
  fetched.byteCount = handler->ByteCount();
  fetched.errorPage = handler->ServedErrorPage();
  fetched.message = handler->ServedMessage();
  if (SUCCEEDED(fetched.startResult)) {
    std::vector<std::uint8_t> piece(readSize);
    for (;;) {
      ULONG delivered = 0;
      const HRESULT hr = protocol->Read(piece.data(), readSize, &delivered);
      // The bytes are appended before the result is looked at, because the read that ends the loop
      // may also deliver some.
      fetched.body.insert(fetched.body.end(), piece.begin(), piece.begin() + delivered);
      if (hr != S_OK) break;
    }
  }
  // Taken while the protocol object still lives, so calls it might make during its release do not
  // reach the result.
  fetched.calls = std::move(sink.calls);
  return fetched;
}

std::u16string UrlOf(const std::filesystem::path& file, const std::u16string& rest) {
  return u"ambrel://" + file.generic_u16string() + rest;
}

std::string RequestPathOf(const std::filesystem::path& file) {
  return platform::GenericUtf8OfPath(file);
}

std::vector<std::uint8_t> ErrorPageBytes(unsigned id) {
  const auto bytes = platform::FindModuleResource(platform::kHtmlResourceType, id);
  return {bytes.begin(), bytes.end()};
}

std::string BrowserSpelling(std::string_view url) {
  std::string spelled;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // A '%' passes through, so an escape already present is not escaped twice; control bytes are
    // escaped like the space, a line feed becoming %0A.
    if (byte > 0x20 && byte < 0x80) {
      spelled.push_back(c);
      continue;
    }
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", byte);
    spelled += escape;
  }
  return spelled;
}
