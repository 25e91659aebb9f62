#include "com/module_file.h"

HRESULT FromLastError() {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

HRESULT GetOwnModulePath(std::string& path) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&GetOwnModulePath), &self)) {
    return FromLastError();
  }
  char buffer[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(self, buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return FromLastError();
  path.assign(buffer, length);
  return S_OK;
}
