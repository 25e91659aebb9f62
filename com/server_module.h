// What the DLL knows of itself: its instance handle and the table of its one
// creatable class, whose class object is made on first demand and kept. How
// many reasons there are not to unload it is the request path's module lock.
#pragma once

#include <atomic>
#include <optional>

#include "platform/com.h"

// The class id of the protocol object, under which the URL moniker layer
// loads the DLL.
inline constexpr CLSID CLSID_ProtocolHandler = {
    0x6344A3A0, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

// Makes an object of the class: (outer object or null, interface id, out
// pointer).
using InstanceCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

// A critical section that lives exactly as long as this object.
class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section); }
  ~CriticalSection() { DeleteCriticalSection(&section); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { EnterCriticalSection(&section); }
  void Leave() { LeaveCriticalSection(&section); }

 private:
  CRITICAL_SECTION section;
};

class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& section) : section(section) { section.Enter(); }
  ~CriticalSectionLock() { section.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& section;
};

// Makes the class object that creates instances with `createInstance`, and
// hands out the interface asked for.
using ClassObjectCreator = HRESULT (*)(InstanceCreator createInstance, REFIID riid, void** ppv);

// One creatable class of the module. The table holds one reference to the
// cached class object once it has been asked for.
struct ClassEntry {
  const CLSID* classId = nullptr;
  HRESULT (*UpdateRegistry)(BOOL doRegister) = nullptr;
  ClassObjectCreator createClassObject = nullptr;
  InstanceCreator createInstance = nullptr;
  // Stored once under the module's lock and read without it: the release
  // store and the acquire load make a thread that sees the pointer also see
  // the object it points to.
  std::atomic<IUnknown*> classObject{nullptr};
};

class ServerModule {
 public:
  constexpr ServerModule() = default;
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // Process attach: the instance handle, the class table with nothing
  // cached, and the lock of lazy class-object creation.
  void Initialise(HINSTANCE instance);
  // Process detach: the table's references to class objects go, then the lock.
  void Terminate();

  HINSTANCE InstanceHandle() const { return instanceHandle; }

  // The class object of `classId` (made on first demand and kept), asked for
  // `riid`.
  HRESULT GetClassObject(REFCLSID classId, REFIID riid, void** ppv);

 private:
  ClassEntry* FindClass(REFCLSID classId);
  HRESULT CacheClassObject(ClassEntry& entry);

  HINSTANCE instanceHandle = nullptr;
  // Ended by an all-zero entry.
  ClassEntry classTable[2] = {};
  std::optional<CriticalSection> classObjectLock;
};

// Constant-initialised, so it exists before any other global of the module.
extern ServerModule serverModule;
