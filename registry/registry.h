// The registry as the registration script sees it: keys named by their path
// below one root, values as text. The script interpreter is written against
// this face only, so that it runs against the system's registry and against an
// in-memory one alike.
#pragma once

#include <string>

#include "platform/com.h"

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens the key with full access, else read-only, else creates it; S_OK or
  // the failure of the creation.
  virtual HRESULT OpenOrCreateKey(const std::string& path) = 0;
  // An empty name stands for the key's default value. The data is REG_SZ.
  virtual HRESULT SetValue(const std::string& path, const std::string& name,
                           const std::string& data) = 0;
  virtual HRESULT DeleteValue(const std::string& path, const std::string& name) = 0;
  virtual bool KeyExists(const std::string& path) = 0;
  virtual bool HasSubkeys(const std::string& path) = 0;
  // Deletes a key that holds no subkeys, with its values.
  virtual HRESULT DeleteKey(const std::string& path) = 0;
  // Deletes a key with everything under it.
  virtual HRESULT DeleteTree(const std::string& path) = 0;
};

// The registry as it is seen when only the keys below "CLSID" may be touched:
// every other key reads as absent and refuses every change. Unregistering one
// word size's DLL while the other's is still registered goes through it, as
// the keys outside "CLSID" (the protocol key, the prog ids) serve both.
class ClassKeysOnly final : public Registry {
 public:
  explicit ClassKeysOnly(Registry& registry) : registry(registry) {}

  HRESULT OpenOrCreateKey(const std::string& path) override;
  HRESULT SetValue(const std::string& path, const std::string& name,
                   const std::string& data) override;
  HRESULT DeleteValue(const std::string& path, const std::string& name) override;
  bool KeyExists(const std::string& path) override;
  // A key outside reads as holding something, so that nothing above it goes.
  bool HasSubkeys(const std::string& path) override;
  HRESULT DeleteKey(const std::string& path) override;
  HRESULT DeleteTree(const std::string& path) override;

 private:
  Registry& registry;
};
