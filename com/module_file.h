// The DLL as a file: its path, and the other modules it loads for a moment.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/unique.h"

// The last error of the calling thread as an HRESULT; E_FAIL where it is none.
HRESULT FromLastError();

// The DLL's own file path, found from the address of code in it, so that
// registration needs nothing of the module's start-up state.
HRESULT GetOwnModulePath(std::string& path);
