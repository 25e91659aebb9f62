// The stand-alone run-time form of the protocol object: the object counts its
// own references. It lives in one apartment, so the count is a plain one.
#pragma once

#include "handler/module_lock.h"
#include "handler/protocol_handler.h"

class ProtocolHandlerObject final : public ProtocolHandler {
 public:
  // An object that exists keeps the module loaded.
  explicit ProtocolHandlerObject(RequestPolicy& policy);
  ~ProtocolHandlerObject() override;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

 private:
  LONG refCount = 0;
};

// The interfaces a protocol object answers in either form; they all share the
// object's IInternetProtocol face.
bool IsProtocolHandlerInterface(REFIID riid);

// Makes a protocol object and hands out the interface asked for; the caller
// then holds the one reference. With an outer object the aggregated form is
// made, and only its IUnknown can be asked for. A refused interface destroys
// the new object at once. The object's requests follow `policy`.
HRESULT CreateHandlerInstance(IUnknown* outer, REFIID riid, void** ppv, RequestPolicy& policy);

// A new stand-alone protocol object held by the one reference returned, for a
// caller in this process that reads how its request ended beside driving it
// as the browser does; null when memory runs out.
platform::ComPtr<ProtocolHandlerObject> NewProtocolHandlerObject(RequestPolicy& policy);
