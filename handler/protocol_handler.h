// The protocol object of the `ambrel` scheme: one object serves one request.
// Start runs the whole request synchronously and leaves the body in the
// response stream; the browser then pulls it with Read.
#pragma once

#include <cstdint>
#include <memory>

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

  // The request, step by step (request_dispatch.cpp, plain_file.cpp,
  // package_stream.cpp, error_pages.cpp).
  HRESULT ProcessRequest(const char16_t* url);
  void SetMimeTypeFromName(const char16_t* name);
  bool ServePlainFile(const char16_t* filePath);
  void ServePackageStream(const char16_t* filePath, const char* queryPassword);
  void ServeErrorPage(ErrorPageId page);
  void ServeMessage(const char* text);

  const WideBuffer& MimeType() const { return mimeType; }
  const WideBuffer& FilePath() const { return filePath; }
  std::uint32_t ByteCount() const { return byteCount; }
  MemoryStream& Response() { return *response; }
  // How the request ended, for callers that answer in another protocol: the
  // error page served (0 when none) and whether a message text was served.
  std::uint32_t ServedErrorPage() const { return servedErrorPage; }
  bool ServedMessage() const { return servedMessage; }

 private:
  void ReportProgress(ULONG status, const char16_t* text);
  void ServeBody(const std::uint8_t* bytes, std::size_t size);
  void RunRequest(const char16_t* canonicalUrl);

  platform::ComPtr<IInternetProtocolSink> sink;
  platform::ComPtr<IInternetBindInfo> bindInfo;
  WideBuffer mimeType{256};
  WideBuffer innerPath{256};
  WideBuffer filePath{256};
  double packageVersion = 0.0;
  std::uint32_t byteCount = 0;
  std::uint32_t servedErrorPage = 0;
  bool servedMessage = false;
  MemoryStream* response;
  platform::ComPtr<IStream> responseRef;
  RequestPolicy& policy;
};
