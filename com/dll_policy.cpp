#include "com/dll_policy.h"

#include "com/password_dialog.h"
#include "handler/protocol_handler_object.h"
#include "package/request_policy.h"

RequestPolicy& DllRequestPolicy() {
  // Inside a browser there is no terminal: the user is asked in a dialog.
  static FileRequestPolicy policy(&AskForPasswordWithDialog);
  return policy;
}

HRESULT CreateDllHandlerInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return CreateHandlerInstance(outer, riid, ppv, DllRequestPolicy());
}
