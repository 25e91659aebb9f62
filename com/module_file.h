// The DLL as a file: its path, and the other modules it loads for a moment.
#pragma once

#include <string>

#include "platform/com.h"

// The last error of the calling thread as an HRESULT; E_FAIL where it is none.
HRESULT FromLastError();

// The DLL's own file path, found from the address of code in it, so that
// registration needs nothing of the module's start-up state.
HRESULT GetOwnModulePath(std::string& path);

// Frees the library it holds when it goes.
class UniqueModule {
 public:
  explicit UniqueModule(HMODULE module) : module(module) {}
  UniqueModule(const UniqueModule&) = delete;
  UniqueModule& operator=(const UniqueModule&) = delete;
  ~UniqueModule() {
    if (module != nullptr) FreeLibrary(module);
  }
  HMODULE Get() const { return module; }

 private:
  HMODULE module;
};
