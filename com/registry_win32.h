// The system's registry below HKEY_CLASSES_ROOT, and the class registration
// that runs the DLL's script against it.
#pragma once

#include <string>

#include "registry/registry.h"
#include "platform/com.h"
#include "platform/unique.h"

// The system's registry below one of its predefined roots.
class Win32Registry final : public Registry {
 public:
  explicit Win32Registry(HKEY root) : root(root) {}

  HRESULT OpenOrCreateKey(const std::string& path) override;
  HRESULT SetValue(const std::string& path, const std::string& name,
                   const std::string& data) override;
  HRESULT DeleteValue(const std::string& path, const std::string& name) override;
  bool KeyExists(const std::string& path) override;
  bool HasSubkeys(const std::string& path) override;
  HRESULT DeleteKey(const std::string& path) override;
  HRESULT DeleteTree(const std::string& path) override;

 private:
  HKEY root;
};

// Sets a REG_SZ value (null name: the default value); the data counts its
// terminating zero.
HRESULT SetStringValue(HKEY key, const char* name, const char* data);

// The class id of the protocol object as the registry stores it: in braces,
// upper-case hexadecimal digits, 8-bit text.
HRESULT ProtocolHandlerClassIdText(std::string& text);

// On 64-bit Windows the 32-bit and the 64-bit DLL are registered side by side:
// each word size has its own view of the class keys below CLSID, while the
// protocol key and the prog ids are one for both. True while the other word
// size's DLL is registered, so that unregistering leaves those shared keys to
// it.
bool OtherWordSizeRegistersClass();

// The registration routine of the ProtocolHandler class: runs the DLL's
// script resource forwards (non-zero) or backwards (zero) against the
// system's registry.
HRESULT UpdateRegistry(BOOL registerServer);
