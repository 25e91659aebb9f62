// The request policy of the browser's module: packages opened from their
// files, the password asked for in the dialog and remembered for the rest of
// the process, one package access sequence of the process at a time.
#pragma once

#include "platform/com.h"

class RequestPolicy;

RequestPolicy& DllRequestPolicy();

// The class object's way of making protocol objects: each follows
// DllRequestPolicy.
HRESULT CreateDllHandlerInstance(IUnknown* outer, REFIID riid, void** ppv);
