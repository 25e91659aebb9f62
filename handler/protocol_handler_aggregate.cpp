#include "handler/protocol_handler_aggregate.h"

#include "handler/protocol_handler_object.h"

ProtocolHandlerAggregate::ProtocolHandlerAggregate(IUnknown* outer, RequestPolicy& policy)
    : contained(outer, policy) {
  moduleLock.Lock();
}

ProtocolHandlerAggregate::~ProtocolHandlerAggregate() { moduleLock.Unlock(); }

HRESULT STDMETHODCALLTYPE ProtocolHandlerAggregate::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  if (IsProtocolHandlerInterface(riid)) {
    *ppv = static_cast<IInternetProtocol*>(&contained);
    contained.AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ProtocolHandlerAggregate::AddRef() {
  return static_cast<ULONG>(++refCount);
}

ULONG STDMETHODCALLTYPE ProtocolHandlerAggregate::Release() {
  const LONG remaining = --refCount;
  if (remaining == 0) {
    // A release reached from inside the destructor must not destroy twice.
    refCount = 1;
    delete this;
  }
  return static_cast<ULONG>(remaining);
}

// The outer object answers first, as it speaks for the whole; what it does not
// know, the protocol object answers for itself.
HRESULT STDMETHODCALLTYPE ProtocolHandlerAggregate::Contained::QueryInterface(REFIID riid,
                                                                              void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  const HRESULT outerResult = outer->QueryInterface(riid, ppv);
  if (SUCCEEDED(outerResult)) return outerResult;
  if (IsProtocolHandlerInterface(riid)) {
    *ppv = static_cast<IInternetProtocol*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
