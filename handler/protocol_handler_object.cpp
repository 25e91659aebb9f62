#include "handler/protocol_handler_object.h"

#include <memory>
#include <new>

#include "handler/protocol_handler_aggregate.h"

// Defined beside the objects that count in it, so that every binary holding
// the protocol object has it.
constinit ModuleLock moduleLock;

bool IsProtocolHandlerInterface(REFIID riid) {
  return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInternetProtocol) ||
         IsEqualIID(riid, IID_IInternetProtocolRoot);
}

ProtocolHandlerObject::ProtocolHandlerObject(RequestPolicy& policy) : ProtocolHandler(policy) {
  moduleLock.Lock();
}

ProtocolHandlerObject::~ProtocolHandlerObject() { moduleLock.Unlock(); }

HRESULT STDMETHODCALLTYPE ProtocolHandlerObject::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsProtocolHandlerInterface(riid)) {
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

namespace {

// The new object's first reference is the one QueryInterface hands out; until
// then the holder owns it, so a refused interface destroys it.
template <typename Object, typename... Arguments>
HRESULT MakeAndQuery(REFIID riid, void** ppv, Arguments&... arguments) {
  std::unique_ptr<Object> object;
  try {
    object = std::make_unique<Object>(arguments...);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = object->QueryInterface(riid, ppv);
  if (SUCCEEDED(hr)) object.release();
  return hr;
}

}  // namespace

HRESULT CreateHandlerInstance(IUnknown* outer, REFIID riid, void** ppv, RequestPolicy& policy) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (outer == nullptr) return MakeAndQuery<ProtocolHandlerObject>(riid, ppv, policy);
  // Any other interface of an aggregate would count on the outer object and
  // leave the aggregate's own count at 0, with nobody to release it.
  if (!IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return MakeAndQuery<ProtocolHandlerAggregate>(riid, ppv, outer, policy);
}

platform::ComPtr<ProtocolHandlerObject> NewProtocolHandlerObject(RequestPolicy& policy) {
  std::unique_ptr<ProtocolHandlerObject> object;
  try {
    object = std::make_unique<ProtocolHandlerObject>(policy);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return platform::ComPtr<ProtocolHandlerObject>(object.release());
}
