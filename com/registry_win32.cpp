#include "com/registry_win32.h"

#include <cstring>
#include <memory>
#include <new>

#include "codec/text_buffer.h"
#include "com/module_file.h"
#include "registry/registry_script.h"
#include "com/server_module.h"

namespace {

constexpr WORD kScriptResourceId = 101;
constexpr char kScriptResourceType[] = "REGISTRY";

HRESULT FromRegistryError(LONG error) {
  return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

HRESULT OpenKey(HKEY root, const std::string& path, REGSAM access,
                platform::UniqueRegistryKey& key) {
  return FromRegistryError(RegOpenKeyExA(root, path.c_str(), 0, access, key.Put()));
}

const char* ValueName(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

struct TaskMemoryFree {
  void operator()(void* block) const { CoTaskMemFree(block); }
};

// The flag that opens the other word size's view, 0 where there is none.
REGSAM OtherWordSizeView() {
#ifdef _WIN64
  return KEY_WOW64_32KEY;
#else
  BOOL underWow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &underWow64) && underWow64 ? KEY_WOW64_64KEY : 0;
#endif
}

// The script is read from the DLL file opened as data, as a registration tool
// would read it, not through the loaded image.
HRESULT LoadScript(const std::string& modulePath, std::string& script) {
  platform::UniqueModule file(
      LoadLibraryExA(modulePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (file.Get() == nullptr) return FromLastError();
  HRSRC found = FindResourceA(file.Get(), MAKEINTRESOURCEA(kScriptResourceId), kScriptResourceType);
  if (found == nullptr) return FromLastError();
  HGLOBAL loaded = LoadResource(file.Get(), found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return FromLastError();
  script.assign(static_cast<const char*>(bytes), SizeofResource(file.Get(), found));
  return S_OK;
}

}  // namespace

HRESULT SetStringValue(HKEY key, const char* name, const char* data) {
  return FromRegistryError(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                                          static_cast<DWORD>(std::strlen(data) + 1)));
}

HRESULT ProtocolHandlerClassIdText(std::string& text) {
  LPOLESTR wide = nullptr;
  HRESULT hr = StringFromCLSID(CLSID_ProtocolHandler, &wide);
  if (FAILED(hr)) return hr;
  std::unique_ptr<OLECHAR, TaskMemoryFree> owned(wide);
  NarrowBuffer narrow;
  narrow.AssignWide(platform::AsText16(owned.get()));
  text = narrow.Text();
  return S_OK;
}

bool OtherWordSizeRegistersClass() {
  const REGSAM view = OtherWordSizeView();
  if (view == 0) return false;
  std::string classId;
  if (FAILED(ProtocolHandlerClassIdText(classId))) return false;
  const std::string serverKey = "CLSID\\" + classId + "\\InprocServer32";
  platform::UniqueRegistryKey key;
  return RegOpenKeyExA(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_READ | view, key.Put()) ==
         ERROR_SUCCESS;
}

HRESULT Win32Registry::OpenOrCreateKey(const std::string& path) {
  platform::UniqueRegistryKey key;
  if (SUCCEEDED(OpenKey(root, path, KEY_ALL_ACCESS, key)) ||
      SUCCEEDED(OpenKey(root, path, KEY_READ, key))) {
    return S_OK;
  }
  return FromRegistryError(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, key.Put(), nullptr));
}

HRESULT Win32Registry::SetValue(const std::string& path, const std::string& name,
                                const std::string& data) {
  platform::UniqueRegistryKey key;
  HRESULT hr = OpenKey(root, path, KEY_SET_VALUE, key);
  if (FAILED(hr)) return hr;
  return SetStringValue(key.Get(), ValueName(name), data.c_str());
}

HRESULT Win32Registry::DeleteValue(const std::string& path, const std::string& name) {
  platform::UniqueRegistryKey key;
  HRESULT hr = OpenKey(root, path, KEY_SET_VALUE, key);
  if (FAILED(hr)) return hr;
  return FromRegistryError(RegDeleteValueA(key.Get(), ValueName(name)));
}

bool Win32Registry::KeyExists(const std::string& path) {
  platform::UniqueRegistryKey key;
  return SUCCEEDED(OpenKey(root, path, KEY_READ, key));
}

bool Win32Registry::HasSubkeys(const std::string& path) {
  platform::UniqueRegistryKey key;
  DWORD subkeys = 0;
  if (FAILED(OpenKey(root, path, KEY_READ, key)) ||
      RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    // A key that cannot be inspected is treated as holding something, so
    // that it is kept.
    return true;
  }
  return subkeys != 0;
}

HRESULT Win32Registry::DeleteKey(const std::string& path) {
  return FromRegistryError(RegDeleteKeyA(root, path.c_str()));
}

HRESULT Win32Registry::DeleteTree(const std::string& path) {
  platform::UniqueRegistryKey key;
  HRESULT hr = OpenKey(root, path, KEY_READ, key);
  if (FAILED(hr)) return hr;
  // Deleting shifts the indices, so the first subkey is taken until none is
  // left.
  char name[256];
  for (;;) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    hr = DeleteTree(path + '\\' + std::string(name, length));
    if (FAILED(hr)) return hr;
  }
  key.Reset();
  return DeleteKey(path);
}

HRESULT UpdateRegistry(BOOL registerServer) {
  try {
    std::string modulePath;
    HRESULT hr = GetOwnModulePath(modulePath);
    if (FAILED(hr)) return hr;
    std::string script;
    hr = LoadScript(modulePath, script);
    if (FAILED(hr)) return hr;
    Win32Registry classesRoot(HKEY_CLASSES_ROOT);
    const bool forwards = registerServer != FALSE;
    const ScriptPlaceholders placeholders = {{"MODULE", modulePath}};
    if (!forwards && OtherWordSizeRegistersClass()) {
      ClassKeysOnly ownView(classesRoot);
      return RunRegistryScript(script, placeholders, ownView, forwards);
    }
    return RunRegistryScript(script, placeholders, classesRoot, forwards);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
