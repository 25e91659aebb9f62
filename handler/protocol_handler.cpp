#include "handler/protocol_handler.h"

#include "handler/request.h"
#include "package/request_policy.h"

ProtocolHandler::ProtocolHandler(RequestPolicy& policy)
    : response(NewBodyStream(policy)), policy(policy) {}

// The members go in reverse order: the response stream (its one reference),
// the texts, then the bind information and the sink.
ProtocolHandler::~ProtocolHandler() = default;

HRESULT STDMETHODCALLTYPE ProtocolHandler::Start(LPCWSTR szUrl, IInternetProtocolSink* pOIProtSink,
                                                 IInternetBindInfo* pOIBindInfo, DWORD,
                                                 HANDLE_PTR) {
  sink = platform::ComPtr<IInternetProtocolSink>(pOIProtSink);
  bindInfo = platform::ComPtr<IInternetBindInfo>(pOIBindInfo);
  byteCount = 0;
  const HRESULT hr = ProcessRequest(platform::AsText16(szUrl));
  if (FAILED(hr)) return hr;
  if (mimeType.Length() != 0) ReportProgress(BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE, mimeType.Text());
  if (!sink) return S_OK;
  return sink->ReportData(BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE, byteCount,
                          byteCount);
}

HRESULT STDMETHODCALLTYPE ProtocolHandler::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  ULONG delivered = 0;
  response->Read(pv, cb, &delivered);
  if (pcbRead != nullptr) *pcbRead = delivered;
  if (delivered == 0) return S_FALSE;
  if (delivered == cb) return S_OK;
  // The short read delivers the end of the body: tell the browser, and give
  // the body's memory back now rather than when the object goes.
  if (sink) sink->ReportResult(S_OK, 0, nullptr);
  response->Reset();
  return S_FALSE;
}

// Every failure ends here: a URL that cannot be canonicalised, or memory
// that runs out before any answer can be written, as an HRESULT; anything
// else the request met is in its answer.
HRESULT ProtocolHandler::ProcessRequest(const char16_t* url) {
  try {
    std::optional<Request> request = RequestOfUrl(url);
    if (!request) return E_FAIL;
    // The browser hears what is looked for before the package is opened
    // (and its password perhaps asked for).
    if (request->url && !request->url->blank) {
      ReportProgress(BINDSTATUS_FINDINGRESOURCE, request->url->file.c_str());
    }
    const Answer answer = AnswerRequest(std::move(*request), policy, response);
    if (answer.kind == AnswerKind::kServed) {
      ReportProgress(BINDSTATUS_CONNECTING, answer.innerPath.c_str());
      ReportProgress(BINDSTATUS_SENDINGREQUEST, answer.innerPath.c_str());
    }
    mimeType.Assign(answer.mimeType.c_str());
    servedErrorPage = answer.errorPage;
    servedMessage = answer.kind == AnswerKind::kMessage;
    byteCount = answer.ByteCount();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void ProtocolHandler::ReportProgress(ULONG status, const char16_t* text) {
  if (sink) sink->ReportProgress(status, platform::AsWide(text));
}

HRESULT STDMETHODCALLTYPE ProtocolHandler::Continue(PROTOCOLDATA*) { return S_OK; }
HRESULT STDMETHODCALLTYPE ProtocolHandler::Abort(HRESULT, DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE ProtocolHandler::Terminate(DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE ProtocolHandler::Suspend() { return S_OK; }
HRESULT STDMETHODCALLTYPE ProtocolHandler::Resume() { return S_OK; }
HRESULT STDMETHODCALLTYPE ProtocolHandler::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) {
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ProtocolHandler::LockRequest(DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE ProtocolHandler::UnlockRequest() { return S_OK; }
