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

#ifdef _WIN32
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

// Closes the key it holds when it goes.
class UniqueHkey {
 public:
  UniqueHkey() = default;
  explicit UniqueHkey(HKEY key) : key(key) {}
  UniqueHkey(const UniqueHkey&) = delete;
  UniqueHkey& operator=(const UniqueHkey&) = delete;
  ~UniqueHkey() { Reset(); }

  void Reset() {
    if (key != nullptr) RegCloseKey(key);
    key = nullptr;
  }
  // Closes what is held and hands out the slot for an out parameter.
  HKEY* Put() {
    Reset();
    return &key;
  }
  HKEY Get() const { return key; }

 private:
  HKEY key = nullptr;
};
#endif
