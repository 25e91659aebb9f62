// The DLL's entry point and the exports through which the URL moniker layer
// gets the class object and asks whether the DLL may go.
#include "com/server_module.h"
#include "handler/module_lock.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    serverModule.Initialise(instance);
    // Nothing here cares about threads, so their start and end need no call.
    // Where the call is refused (a DLL with static TLS), the notices still
    // come and are ignored below.
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    serverModule.Terminate();
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID riid, void** ppv) {
  return serverModule.GetClassObject(classId, riid, ppv);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return moduleLock.Count() == 0 ? S_OK : S_FALSE;
}
