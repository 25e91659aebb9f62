// The stand-alone run-time form of the protocol object: the object counts its
// own references. It lives in one apartment, so the count is a plain one.
#pragma once

#include "com/server_module.h"
#include "handler/protocol_handler.h"

class ProtocolHandlerObject final : public ProtocolHandler {
 public:
  ProtocolHandlerObject();
  ~ProtocolHandlerObject() override;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

 private:
  LONG refCount = 0;
};

// Makes a protocol object and hands out the interface asked for; the caller
// then holds the one reference. `outer` must be null (no aggregation yet).
HRESULT CreateHandlerInstance(IUnknown* outer, REFIID riid, void** ppv);
