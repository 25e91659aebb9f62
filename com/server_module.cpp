#include "com/server_module.h"

#include <cstring>

#include "com/class_factory.h"
#include "com/dll_policy.h"
#include "com/registry_win32.h"
#include "handler/protocol_handler_object.h"

constinit ServerModule serverModule;

void ServerModule::Initialise(HINSTANCE instance) {
  instanceHandle = instance;
  ClassEntry& handler = classTable[0];
  handler.classId = &CLSID_ProtocolHandler;
  handler.UpdateRegistry = &UpdateRegistry;
  handler.createClassObject = &CreateProtocolHandlerFactory;
  handler.createInstance = &CreateDllHandlerInstance;
  handler.classObject.store(nullptr);
  // The entry that ends the table stays all zero.
  classObjectLock.emplace();
}

void ServerModule::Terminate() {
  for (ClassEntry* entry = classTable; entry->classId != nullptr; ++entry) {
    if (IUnknown* cached = entry->classObject.exchange(nullptr)) cached->Release();
  }
  classObjectLock.reset();
}

ClassEntry* ServerModule::FindClass(REFCLSID classId) {
  for (ClassEntry* entry = classTable; entry->classId != nullptr; ++entry) {
    // All 16 bytes decide, as the class id is compared as it stands.
    if (std::memcmp(entry->classId, &classId, sizeof(CLSID)) == 0) return entry;
  }
  return nullptr;
}

// The cached pointer is tested again under the lock, so two threads asking at
// once never make two class objects.
HRESULT ServerModule::CacheClassObject(ClassEntry& entry) {
  HRESULT hr = S_OK;
  const CriticalSectionLock lock(*classObjectLock);
  if (entry.classObject.load(std::memory_order_relaxed) == nullptr) {
    void* created = nullptr;
    hr = entry.createClassObject(entry.createInstance, IID_IUnknown, &created);
    if (SUCCEEDED(hr))
      entry.classObject.store(static_cast<IUnknown*>(created), std::memory_order_release);
  }
  return hr;
}

HRESULT ServerModule::GetClassObject(REFCLSID classId, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  ClassEntry* entry = FindClass(classId);
  if (entry == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  IUnknown* classObject = entry->classObject.load(std::memory_order_acquire);
  if (classObject == nullptr) {
    const HRESULT hr = CacheClassObject(*entry);
    if (FAILED(hr)) return hr;
    classObject = entry->classObject.load(std::memory_order_acquire);
  }
  return classObject->QueryInterface(riid, ppv);
}
