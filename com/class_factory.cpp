#include "com/class_factory.h"

#include <new>

#include "handler/module_lock.h"

HRESULT STDMETHODCALLTYPE ProtocolHandlerFactory::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ProtocolHandlerFactory::AddRef() {
  const CriticalSectionLock lock(countLock);
  const LONG count = InterlockedIncrement(&refCount);
  if (count == 2) moduleLock.Lock();
  return static_cast<ULONG>(count);
}

ULONG STDMETHODCALLTYPE ProtocolHandlerFactory::Release() {
  LONG count = 0;
  {
    const CriticalSectionLock lock(countLock);
    count = InterlockedDecrement(&refCount);
    if (count == 1) moduleLock.Unlock();
  }
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT STDMETHODCALLTYPE ProtocolHandlerFactory::CreateInstance(IUnknown* outer, REFIID riid,
                                                                 void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // An aggregating client must take the inner IUnknown, or it could never
  // control the inner object's life.
  if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return createInstance(outer, riid, ppv);
}

HRESULT STDMETHODCALLTYPE ProtocolHandlerFactory::LockServer(BOOL lock) {
  if (lock) {
    moduleLock.Lock();
  } else {
    moduleLock.Unlock();
  }
  return S_OK;
}

HRESULT CreateProtocolHandlerFactory(InstanceCreator createInstance, REFIID riid, void** ppv) {
  auto* factory = new (std::nothrow) ProtocolHandlerFactory(createInstance);
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  // A refused interface leaves the count at 0: nobody else can release it.
  if (FAILED(hr)) delete factory;
  return hr;
}
