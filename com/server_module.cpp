#include "com/server_module.h"

#include <cstring>

#include "com/class_factory.h"
#include "com/dll_policy.h"
#include "com/registry_script.h"

void ServerModule::Initialise(HINSTANCE instance) {
  instanceHandle = instance;
  lockCount.store(0);
  classTable[0] = ClassEntry{&CLSID_ProtocolHandler, &UpdateRegistry, &CreateProtocolHandlerFactory,
                             &CreateDllHandlerInstance, nullptr};
  classTable[1] = ClassEntry{};
  classObjectLock.emplace();
}

void ServerModule::Terminate() {
  for (ClassEntry* entry = classTable; entry->classId != nullptr; ++entry) {
    if (entry->classObject != nullptr) {
      entry->classObject->Release();
      entry->classObject = nullptr;
    }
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
  if (entry.classObject == nullptr) {
    void* created = nullptr;
    hr = entry.createClassObject(entry.createInstance, IID_IUnknown, &created);
    if (SUCCEEDED(hr)) entry.classObject = static_cast<IUnknown*>(created);
  }
  return hr;
}

HRESULT ServerModule::GetClassObject(REFCLSID classId, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  ClassEntry* entry = FindClass(classId);
  if (entry == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  if (entry->classObject == nullptr) {
    const HRESULT hr = CacheClassObject(*entry);
    if (FAILED(hr)) return hr;
  }
  return entry->classObject->QueryInterface(riid, ppv);
}
