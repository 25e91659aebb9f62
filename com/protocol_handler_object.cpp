#include "com/protocol_handler_object.h"

#include <new>

ServerModule serverModule;

ProtocolHandlerObject::ProtocolHandlerObject() { serverModule.Lock(); }

ProtocolHandlerObject::~ProtocolHandlerObject() { serverModule.Unlock(); }

HRESULT STDMETHODCALLTYPE ProtocolHandlerObject::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInternetProtocol) ||
      IsEqualIID(riid, IID_IInternetProtocolRoot)) {
    *ppv = static_cast<IInternetProtocol*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ProtocolHandlerObject::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG STDMETHODCALLTYPE ProtocolHandlerObject::Release() {
  const LONG remaining = --refCount;
  if (remaining == 0) {
    // A release reached from inside the destructor must not destroy twice.
    refCount = 1;
    delete this;
  }
  return static_cast<ULONG>(remaining);
}

HRESULT CreateHandlerInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  ProtocolHandlerObject* object = new (std::nothrow) ProtocolHandlerObject();
  if (object == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = object->QueryInterface(riid, ppv);
  if (FAILED(hr)) delete object;
  return hr;
}
