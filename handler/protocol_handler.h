// The protocol object of the `ambrel` scheme: one object serves one request.
// Start runs the whole request synchronously and leaves the body in the
// response stream; the browser then pulls it with Read.
#pragma once

#include <cstdint>

#include "codec/memory_stream.h"
#include "codec/text_buffer.h"
#include "handler/request_errors.h"
#include "platform/com_ptr.h"
#include "platform/urlmon.h"

class RequestPolicy;

class ProtocolHandler : public IInternetProtocol {
 public:
  // `policy` says how the request opens packages and asks for passwords; it
  // outlives the object.
  explicit ProtocolHandler(RequestPolicy& policy);
  virtual ~ProtocolHandler();
  ProtocolHandler(const ProtocolHandler&) = delete;
  ProtocolHandler& operator=(const ProtocolHandler&) = delete;

  // IInternetProtocolRoot. QueryInterface, AddRef and Release belong to the
  // run-time form that holds the object (stand-alone or aggregated).
  STDMETHOD(Start)
  (LPCWSTR szUrl, IInternetProtocolSink* pOIProtSink, IInternetBindInfo* pOIBindInfo, DWORD grfPI,
   HANDLE_PTR dwReserved) override;
  STDMETHOD(Continue)(PROTOCOLDATA* pProtocolData) override;
  STDMETHOD(Abort)(HRESULT hrReason, DWORD dwOptions) override;
  STDMETHOD(Terminate)(DWORD dwOptions) override;
  STDMETHOD(Suspend)() override;
  STDMETHOD(Resume)() override;

  // IInternetProtocol
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  STDMETHOD(LockRequest)(DWORD dwOptions) override;
  STDMETHOD(UnlockRequest)() override;

  // The request: canonicalise and parse the browser's URL, answer it through
  // the request core and report around it.
  HRESULT ProcessRequest(const char16_t* url);

  const WideBuffer& MimeType() const { return mimeType; }
  std::uint32_t ByteCount() const { return byteCount; }
  // How the request ended, for callers that answer in another protocol: the
  // error page served (0 when none) and whether a message text was served.
  std::uint32_t ServedErrorPage() const { return servedErrorPage; }
  bool ServedMessage() const { return servedMessage; }

 private:
  void ReportProgress(ULONG status, const char16_t* text);

  platform::ComPtr<IInternetProtocolSink> sink;
  platform::ComPtr<IInternetBindInfo> bindInfo;
  WideBuffer mimeType{256};
  std::uint32_t byteCount = 0;
  std::uint32_t servedErrorPage = 0;
  bool servedMessage = false;
  // The one reference that keeps the body alive; the browser reads it.
  platform::ComPtr<MemoryStream> response;
  RequestPolicy& policy;
};
