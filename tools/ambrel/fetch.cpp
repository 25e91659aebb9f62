#include "tools/ambrel/fetch.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "handler/caller_sink.h"
#include "handler/protocol_handler_object.h"
#include "handler/request.h"
#include "platform/com_ptr.h"
#include "tools/ambrel/text.h"

namespace {

constexpr ULONG kReadSize = 2048;

// Every report the protocol object makes, one line each on standard error.
class ReportingSink final : public CallerSink {
 public:
  STDMETHOD(ReportProgress)(ULONG status, LPCWSTR text) override {
    std::fprintf(stderr, "progress %u %s\n", static_cast<unsigned>(status),
                 Utf8FromText16(platform::AsText16(text)).c_str());
    return S_OK;
  }
  STDMETHOD(ReportData)(DWORD flags, ULONG progress, ULONG progressMax) override {
    std::fprintf(stderr, "data %u %u %u\n", static_cast<unsigned>(flags),
                 static_cast<unsigned>(progress), static_cast<unsigned>(progressMax));
    return S_OK;
  }
  STDMETHOD(ReportResult)(HRESULT result, DWORD error, LPCWSTR) override {
    std::fprintf(stderr, "result 0x%08X %u\n", static_cast<unsigned>(result),
                 static_cast<unsigned>(error));
    return S_OK;
  }
};

void NoteOutcome(const Answer& answer, FetchOutcome& outcome) {
  outcome.mimeType = Utf8FromText16(answer.mimeType.c_str());
  outcome.errorPage = answer.errorPage;
  outcome.message = answer.kind == AnswerKind::kMessage;
}

// Answers `request` with no protocol object, as the protocol object's Start
// would: nothing when memory runs out, with E_OUTOFMEMORY in `outcome`.
std::optional<Answer> AnswerParsed(Request request, RequestPolicy& policy, FetchOutcome& outcome) {
  try {
    Answer answer = AnswerRequest(std::move(request), policy, NewBodyStream(policy));
    NoteOutcome(answer, outcome);
    return answer;
  } catch (const std::bad_alloc&) {
    outcome.startResult = E_OUTOFMEMORY;
    return std::nullopt;
  }
}

// The same for `url`: nothing, with E_FAIL, when it cannot be canonicalised.
std::optional<Answer> AnswerUrl(const std::string& url, RequestPolicy& policy,
                                FetchOutcome& outcome) {
  std::optional<Request> request;
  try {
    request = RequestOfUrl(Text16FromUtf8(url).c_str());
  } catch (const std::bad_alloc&) {
    outcome.startResult = E_OUTOFMEMORY;
    return std::nullopt;
  }
  if (!request) {
    outcome.startResult = E_FAIL;
    return std::nullopt;
  }
  return AnswerParsed(std::move(*request), policy, outcome);
}

// Through a new protocol object driven as the browser drives it, each of its
// reports on standard error.
FetchResult FetchReporting(const std::string& url, RequestPolicy& policy) {
  FetchResult fetched;
  // The protocol object holds the sink until it goes, so the sink lives longer.
  ReportingSink sink;
  const platform::ComPtr<ProtocolHandlerObject> protocol = NewProtocolHandlerObject(policy);
  if (!protocol) {
    fetched.startResult = E_OUTOFMEMORY;
    return fetched;
  }
  const std::u16string wideUrl = Text16FromUtf8(url);
  fetched.startResult = protocol->Start(platform::AsWide(wideUrl.c_str()), &sink, &sink, 0, 0);
  fetched.mimeType = Utf8FromText16(protocol->MimeType().Text());
  fetched.errorPage = protocol->ServedErrorPage();
  fetched.message = protocol->ServedMessage();
  if (FAILED(fetched.startResult)) return fetched;
  fetched.body.reserve(protocol->ByteCount());
  std::uint8_t piece[kReadSize];
  for (;;) {
    ULONG delivered = 0;
    const HRESULT hr = protocol->Read(piece, kReadSize, &delivered);
    fetched.body.insert(fetched.body.end(), piece, piece + delivered);
    if (hr != S_OK) break;
  }
  return fetched;
}

}  // namespace

FetchResult FetchUrl(const std::string& url, bool report, RequestPolicy& policy) {
  if (report) return FetchReporting(url, policy);
  FetchResult fetched;
  const std::optional<Answer> answer = AnswerUrl(url, policy, fetched);
  if (!answer) return fetched;
  const MemoryStream& body = *answer->body.Get();
  fetched.body.assign(body.Data(), body.Data() + body.Size());
  return fetched;
}

SharedBody ShareStream(MemoryStream& stream) {
  SharedBody body;
  body.owner = std::make_shared<const platform::ComPtr<IStream>>(static_cast<IStream*>(&stream));
  body.bytes = {stream.Data(), static_cast<std::size_t>(stream.Size())};
  body.heldBytes = stream.CommittedBytes();
  return body;
}

FetchedInPlace FetchInPlace(const std::string& url, RequestPolicy& policy) {
  FetchedInPlace fetched;
  const std::optional<Answer> answer = AnswerUrl(url, policy, fetched);
  if (answer) fetched.body = ShareStream(*answer->body.Get());
  return fetched;
}

FetchedInPlace FetchRequestInPlace(Request request, RequestPolicy& policy) {
  FetchedInPlace fetched;
  const std::optional<Answer> answer = AnswerParsed(std::move(request), policy, fetched);
  if (answer) fetched.body = ShareStream(*answer->body.Get());
  return fetched;
}
