/*
 * Filters every registry call by path, forwarding those on the class keys to the wrapped registry
 * and answering the rest itself. Refused changes return E_ACCESSDENIED, while the two queries give
 * the answers that make a removal pass leave a key alone.
 */
#include "registry/registry.h"

#include <string_view>

namespace {

constexpr std::string_view kClassKeysRoot = "CLSID";

bool InClassKeys(std::string_view path) {
  // The prefix must end at a key boundary: "CLSID" and "CLSID\x" pass, "CLSIDs" does not. Checking
  // the size first keeps the index within the path.
  return path.starts_with(kClassKeysRoot) &&
         (path.size() == kClassKeysRoot.size() || path[kClassKeysRoot.size()] == '\\');
}

}  // namespace

HRESULT ClassKeysOnly::OpenOrCreateKey(const std::string& path) {
  return InClassKeys(path) ? registry.OpenOrCreateKey(path) : E_ACCESSDENIED;
}

HRESULT ClassKeysOnly::SetValue(const std::string& path, const std::string& name,
                                const std::string& data) {
  return InClassKeys(path) ? registry.SetValue(path, name, data) : E_ACCESSDENIED;
}

HRESULT ClassKeysOnly::DeleteValue(const std::string& path, const std::string& name) {
  return InClassKeys(path) ? registry.DeleteValue(path, name) : E_ACCESSDENIED;
}

bool ClassKeysOnly::KeyExists(const std::string& path) {
  return InClassKeys(path) && registry.KeyExists(path);
}

bool ClassKeysOnly::HasSubkeys(const std::string& path) {
  return !InClassKeys(path) || registry.HasSubkeys(path);
}

HRESULT ClassKeysOnly::DeleteKey(const std::string& path) {
  return InClassKeys(path) ? registry.DeleteKey(path) : E_ACCESSDENIED;
}

HRESULT ClassKeysOnly::DeleteTree(const std::string& path) {
  return InClassKeys(path) ? registry.DeleteTree(path) : E_ACCESSDENIED;
}
