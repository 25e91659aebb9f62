// The caller's side of a request as a browser hands it to a protocol object:
// its sink and its bind information in one object, which lives on the
// caller's stack for the whole request. What is reported goes nowhere; a
// caller overrides what it wants to see.
#pragma once

#include "platform/urlmon.h"

class CallerSink : public IInternetProtocolSink, public IInternetBindInfo {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInternetProtocolSink)) {
      *ppv = static_cast<IInternetProtocolSink*>(this);
    } else if (IsEqualIID(riid, IID_IInternetBindInfo)) {
      *ppv = static_cast<IInternetBindInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // The caller's stack owns it: there is nothing to count.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  STDMETHOD(Switch)(PROTOCOLDATA*) override { return E_NOTIMPL; }
  STDMETHOD(ReportProgress)(ULONG, LPCWSTR) override { return S_OK; }
  STDMETHOD(ReportData)(DWORD, ULONG, ULONG) override { return S_OK; }
  STDMETHOD(ReportResult)(HRESULT, DWORD, LPCWSTR) override { return S_OK; }

  STDMETHOD(GetBindInfo)(DWORD*, BINDINFO*) override { return E_NOTIMPL; }
  STDMETHOD(GetBindString)(ULONG, LPOLESTR*, ULONG, ULONG*) override { return E_NOTIMPL; }

 protected:
  ~CallerSink() = default;
};
