#include "tools/ambrel/fetch.h"

#include <cstdio>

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

}  // namespace

FetchResult FetchUrl(const std::string& url, bool report, RequestPolicy& policy) {
  FetchResult fetched;
  // The protocol object holds the sink until it goes, so the sink lives longer.
  ReportingSink sink(report);
  void* created = nullptr;
  fetched.startResult = CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created, policy);
  if (FAILED(fetched.startResult)) return fetched;
  const auto protocol =
      platform::ComPtr<IInternetProtocol>::Adopt(static_cast<IInternetProtocol*>(created));
  const std::u16string wideUrl = Text16FromUtf8(url);
  fetched.startResult = protocol->Start(platform::AsWide(wideUrl.c_str()), &sink, &sink, 0, 0);
  const auto* handler = static_cast<ProtocolHandlerObject*>(protocol.Get());
  fetched.mimeType = Utf8FromText16(handler->MimeType().Text());
  fetched.errorPage = handler->ServedErrorPage();
  fetched.message = handler->ServedMessage();
  if (FAILED(fetched.startResult)) return fetched;
  fetched.body.reserve(handler->ByteCount());
  std::uint8_t piece[kReadSize];
  for (;;) {
    ULONG delivered = 0;
    const HRESULT hr = protocol->Read(piece, kReadSize, &delivered);
    fetched.body.insert(fetched.body.end(), piece, piece + delivered);
    if (hr != S_OK) break;
  }
  return fetched;
}
