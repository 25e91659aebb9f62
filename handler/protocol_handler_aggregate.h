// The aggregated run-time form of the protocol object: the outer object keeps
// the aggregate's own IUnknown and counts every reference to the protocol
// interfaces, which the contained object forwards to it.
#pragma once

#include "handler/module_lock.h"
#include "handler/protocol_handler.h"

class ProtocolHandlerAggregate final : public IUnknown {
 public:
  // An aggregate that exists keeps the module loaded.
  ProtocolHandlerAggregate(IUnknown* outer, RequestPolicy& policy);
  ~ProtocolHandlerAggregate();
  ProtocolHandlerAggregate(const ProtocolHandlerAggregate&) = delete;
  ProtocolHandlerAggregate& operator=(const ProtocolHandlerAggregate&) = delete;

  // The aggregate's own face, the inner IUnknown the outer object holds.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

 private:
  // The protocol object itself; its IUnknown is the outer object's.
  class Contained final : public ProtocolHandler {
   public:
    Contained(IUnknown* outer, RequestPolicy& policy) : ProtocolHandler(policy), outer(outer) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override { return outer->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return outer->Release(); }

   private:
    // Not counted: the outer object owns the aggregate, not the reverse.
    IUnknown* outer;
  };

  LONG refCount = 0;
  Contained contained;
};
