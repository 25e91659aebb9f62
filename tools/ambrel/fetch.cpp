#include "tools/ambrel/fetch.h"

#include <cstdio>
#include <memory>

#include "handler/caller_sink.h"
#include "handler/protocol_handler_object.h"
#include "platform/com_ptr.h"
#include "tools/ambrel/text.h"

namespace {

constexpr ULONG kReadSize = 2048;

class ReportingSink final : public CallerSink {
 public:
  explicit ReportingSink(bool report) : report_(report) {}

  STDMETHOD(ReportProgress)(ULONG status, LPCWSTR text) override {
    if (report_) {
      std::fprintf(stderr, "progress %u %s\n", static_cast<unsigned>(status),
                   Utf8FromText16(platform::AsText16(text)).c_str());
    }
    return S_OK;
  }
  STDMETHOD(ReportData)(DWORD flags, ULONG progress, ULONG progressMax) override {
    if (report_) {
      std::fprintf(stderr, "data %u %u %u\n", static_cast<unsigned>(flags),
                   static_cast<unsigned>(progress), static_cast<unsigned>(progressMax));
    }
    return S_OK;
  }
  STDMETHOD(ReportResult)(HRESULT result, DWORD error, LPCWSTR) override {
    if (report_) {
      std::fprintf(stderr, "result 0x%08X %u\n", static_cast<unsigned>(result),
                   static_cast<unsigned>(error));
    }
    return S_OK;
  }

 private:
  bool report_;
};

// Makes a protocol object and starts it on `url`, noting in `outcome` how it
// ended; null when no object could be made. The sink must outlive the object.
platform::ComPtr<IInternetProtocol> StartRequest(const std::string& url, ReportingSink& sink,
                                                 RequestPolicy& policy, FetchOutcome& outcome) {
  void* created = nullptr;
  outcome.startResult = CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created, policy);
  if (FAILED(outcome.startResult)) return nullptr;
  auto protocol =
      platform::ComPtr<IInternetProtocol>::Adopt(static_cast<IInternetProtocol*>(created));
  const std::u16string wideUrl = Text16FromUtf8(url);
  outcome.startResult = protocol->Start(platform::AsWide(wideUrl.c_str()), &sink, &sink, 0, 0);
  const auto* handler = static_cast<ProtocolHandlerObject*>(protocol.Get());
  outcome.mimeType = Utf8FromText16(handler->MimeType().Text());
  outcome.errorPage = handler->ServedErrorPage();
  outcome.message = handler->ServedMessage();
  return protocol;
}

}  // namespace

FetchResult FetchUrl(const std::string& url, bool report, RequestPolicy& policy) {
  FetchResult fetched;
  // The protocol object holds the sink until it goes, so the sink lives longer.
  ReportingSink sink(report);
  const auto protocol = StartRequest(url, sink, policy, fetched);
  if (!protocol || FAILED(fetched.startResult)) return fetched;
  fetched.body.reserve(static_cast<ProtocolHandlerObject*>(protocol.Get())->ByteCount());
  std::uint8_t piece[kReadSize];
  for (;;) {
    ULONG delivered = 0;
    const HRESULT hr = protocol->Read(piece, kReadSize, &delivered);
    fetched.body.insert(fetched.body.end(), piece, piece + delivered);
    if (hr != S_OK) break;
  }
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
  ReportingSink sink(false);
  const auto protocol = StartRequest(url, sink, policy, fetched);
  if (!protocol || FAILED(fetched.startResult)) return fetched;
  fetched.body = ShareStream(static_cast<ProtocolHandlerObject*>(protocol.Get())->Response());
  return fetched;
}
