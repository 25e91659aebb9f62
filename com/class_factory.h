// The class object of the protocol object. Clients may share it between
// threads, so its count changes atomically, and each change of the count
// and the module lock that goes with it happen as one step.
#pragma once

#include "com/server_module.h"

class ProtocolHandlerFactory final : public IClassFactory {
 public:
  explicit ProtocolHandlerFactory(InstanceCreator createInstance)
      : createInstance(createInstance) {}
  // Reached through Release, or at once when the first interface is refused.
  ~ProtocolHandlerFactory() = default;
  ProtocolHandlerFactory(const ProtocolHandlerFactory&) = delete;
  ProtocolHandlerFactory& operator=(const ProtocolHandlerFactory&) = delete;

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override;
  STDMETHOD(LockServer)(BOOL lock) override;

 private:
  // The module's own table holds reference 1, which keeps nothing loaded;
  // reference 2, the first a client holds, locks the module.
  LONG volatile refCount = 0;
  CriticalSection countLock;
  InstanceCreator createInstance;
};

// Makes a class object that creates instances with `createInstance` and hands
// out the interface asked for; nothing is left behind when it is refused.
HRESULT CreateProtocolHandlerFactory(InstanceCreator createInstance, REFIID riid, void** ppv);
