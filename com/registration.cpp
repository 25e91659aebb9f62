// Self-registration of ambpp.dll: the protocol key that makes the URL moniker
// layer hand "ambrel:" URLs to the ProtocolHandler class, the class keys from
// the script resource, and the type library.

// The platform's vocabulary comes first: the OLE headers below build on it.
#include "platform/com.h"
// clang-format off
#include <oleauto.h>
#include <olectl.h>
// clang-format on

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "codec/text_buffer.h"
#include "com/registry.h"
#include "com/registry_script.h"
#include "platform/com_ptr.h"

namespace {

constexpr CLSID kProtocolHandlerClassId = {
    0x6344A3A0, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
constexpr char kProtocolKey[] = "PROTOCOLS\\Handler\\ambrel";
constexpr char kClassKeysRoot[] = "CLSID";
constexpr char kClassServerKey[] = "CLSID\\{6344A3A0-96A7-11D4-88CC-000000000000}\\InprocServer32";
constexpr char kProtocolDescription[] =
    "ambrel: Ambrel File Asychronous Pluggable Protocol Handler";
constexpr WORD kScriptResourceId = 101;
constexpr char kScriptResourceType[] = "REGISTRY";

using UnRegisterTypeLibFunction = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

HRESULT FromRegistryError(LONG error) {
  return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

HRESULT FromLastError() {
  DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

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

// The DLL's own handle, found from the address of code in it, so that
// registration needs nothing of the module's start-up state.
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

// --- Protocol key ---------------------------------------------------------

// REG_SZ data counts its terminating zero.
HRESULT SetStringValue(HKEY key, const char* name, const char* data) {
  return FromRegistryError(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                                          static_cast<DWORD>(std::strlen(data) + 1)));
}

struct TaskMemoryFree {
  void operator()(void* block) const { CoTaskMemFree(block); }
};

HRESULT ClassIdText(const CLSID& classId, NarrowBuffer& text) {
  LPOLESTR wide = nullptr;
  HRESULT hr = StringFromCLSID(classId, &wide);
  if (FAILED(hr)) return hr;
  std::unique_ptr<OLECHAR, TaskMemoryFree> owned(wide);
  text.AssignWide(platform::AsText16(owned.get()));
  return S_OK;
}

HRESULT WriteProtocolKey() {
  UniqueHkey key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kProtocolKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, key.Put(), nullptr) != ERROR_SUCCESS) {
    return SELFREG_E_CLASS;
  }
  if (FAILED(SetStringValue(key.Get(), nullptr, kProtocolDescription))) return SELFREG_E_CLASS;
  NarrowBuffer classId;
  if (FAILED(ClassIdText(kProtocolHandlerClassId, classId)) ||
      FAILED(SetStringValue(key.Get(), "CLSID", classId.Text()))) {
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

// --- Registration script ----------------------------------------------------

// The script is read from the DLL file opened as data, as a registration tool
// would read it, not through the loaded image.
HRESULT LoadScript(const std::string& modulePath, std::string& script) {
  UniqueModule file(LoadLibraryExA(modulePath.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (file.Get() == nullptr) return FromLastError();
  HRSRC found = FindResourceA(file.Get(), MAKEINTRESOURCEA(kScriptResourceId), kScriptResourceType);
  if (found == nullptr) return FromLastError();
  HGLOBAL loaded = LoadResource(file.Get(), found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return FromLastError();
  script.assign(static_cast<const char*>(bytes), SizeofResource(file.Get(), found));
  return S_OK;
}

// --- Registry views -----------------------------------------------------------

// On 64-bit Windows the 32-bit and the 64-bit DLL are registered side by side:
// each word size has its own view of the class keys below CLSID, while the
// protocol key and the ProgIDs are one for both. While the other word size's
// DLL is registered, unregistering leaves those shared keys to it.

// The flag that opens the other word size's view, 0 where there is none.
REGSAM OtherWordSizeView() {
#ifdef _WIN64
  return KEY_WOW64_32KEY;
#else
  BOOL underWow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &underWow64) && underWow64 ? KEY_WOW64_64KEY : 0;
#endif
}

bool OtherWordSizeRegistersClass() {
  const REGSAM view = OtherWordSizeView();
  UniqueHkey key;
  return view != 0 && RegOpenKeyExA(HKEY_CLASSES_ROOT, kClassServerKey, 0, KEY_READ | view,
                                    key.Put()) == ERROR_SUCCESS;
}

bool InClassKeys(const std::string& path) {
  return path.rfind(kClassKeysRoot, 0) == 0 &&
         (path.size() == std::strlen(kClassKeysRoot) || path[std::strlen(kClassKeysRoot)] == '\\');
}

// The registry as the script sees it when only this word size's view is to be
// touched: the keys outside CLSID do not exist for it.
class OwnViewOnly final : public Registry {
 public:
  explicit OwnViewOnly(Registry& registry) : registry(registry) {}

  HRESULT OpenOrCreateKey(const std::string& path) override {
    return InClassKeys(path) ? registry.OpenOrCreateKey(path) : E_ACCESSDENIED;
  }
  HRESULT SetValue(const std::string& path, const std::string& name,
                   const std::string& data) override {
    return InClassKeys(path) ? registry.SetValue(path, name, data) : E_ACCESSDENIED;
  }
  HRESULT DeleteValue(const std::string& path, const std::string& name) override {
    return InClassKeys(path) ? registry.DeleteValue(path, name) : E_ACCESSDENIED;
  }
  bool KeyExists(const std::string& path) override {
    return InClassKeys(path) && registry.KeyExists(path);
  }
  bool HasSubkeys(const std::string& path) override {
    return !InClassKeys(path) || registry.HasSubkeys(path);
  }
  HRESULT DeleteKey(const std::string& path) override {
    return InClassKeys(path) ? registry.DeleteKey(path) : E_ACCESSDENIED;
  }
  HRESULT DeleteTree(const std::string& path) override {
    return InClassKeys(path) ? registry.DeleteTree(path) : E_ACCESSDENIED;
  }

 private:
  Registry& registry;
};

// --- Type library -----------------------------------------------------------

std::string WithTlbExtension(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return (dot == std::string::npos ? path : path.substr(0, dot)) + ".tlb";
}

// Loads the library from the DLL's resource, else from the .tlb file beside
// it; `loadedFrom` names the file that served.
HRESULT LoadTypeLibrary(const std::string& modulePath, platform::ComPtr<ITypeLib>& library,
                        WideBuffer& loadedFrom) {
  loadedFrom.AssignNarrow(modulePath.c_str());
  HRESULT hr = LoadTypeLib(platform::AsWide(loadedFrom.Text()), library.Put());
  if (SUCCEEDED(hr)) return hr;
  loadedFrom.AssignNarrow(WithTlbExtension(modulePath).c_str());
  return LoadTypeLib(platform::AsWide(loadedFrom.Text()), library.Put());
}

// The path up to and including its last separator.
WideBuffer HelpDirectory(const WideBuffer& path) {
  const char16_t* text = path.Text();
  int cut = 0;
  for (int i = 0; text[i] != u'\0'; ++i) {
    if (text[i] == u'\\' || text[i] == u'/' || text[i] == u':') cut = i + 1;
  }
  WideBuffer directory(path);
  directory.Text()[cut] = u'\0';
  return directory;
}

HRESULT RegisterTypeLibrary(const std::string& modulePath) {
  platform::ComPtr<ITypeLib> library;
  WideBuffer loadedFrom;
  HRESULT hr = LoadTypeLibrary(modulePath, library, loadedFrom);
  if (FAILED(hr)) return hr;
  WideBuffer helpDirectory = HelpDirectory(loadedFrom);
  return RegisterTypeLib(library.Get(), platform::AsWide(loadedFrom.Text()),
                         platform::AsWide(helpDirectory.Text()));
}

// Looked up by name so that the DLL still loads on systems whose oleaut32
// lacks it.
void UnregisterTypeLibrary(const std::string& modulePath) {
  platform::ComPtr<ITypeLib> library;
  WideBuffer loadedFrom;
  if (FAILED(LoadTypeLibrary(modulePath, library, loadedFrom))) return;
  TLIBATTR* attributes = nullptr;
  if (FAILED(library->GetLibAttr(&attributes))) return;
  TLIBATTR identity = *attributes;
  library->ReleaseTLibAttr(attributes);

  UniqueModule oleaut(LoadLibraryA("oleaut32.dll"));
  if (oleaut.Get() == nullptr) return;
  FARPROC found = GetProcAddress(oleaut.Get(), "UnRegisterTypeLib");
  if (found == nullptr) return;
  auto unregister =
      reinterpret_cast<UnRegisterTypeLibFunction>(reinterpret_cast<void (*)()>(found));
  unregister(identity.guid, identity.wMajorVerNum, identity.wMinorVerNum, identity.lcid,
             identity.syskind);
}

HRESULT RegisterServer() {
  HRESULT hr = WriteProtocolKey();
  if (FAILED(hr)) return hr;
  hr = UpdateRegistry(TRUE);
  if (FAILED(hr)) return hr;
  std::string modulePath;
  hr = GetOwnModulePath(modulePath);
  if (FAILED(hr)) return hr;
  return RegisterTypeLibrary(modulePath);
}

void UnregisterServer() {
  if (!OtherWordSizeRegistersClass()) RegDeleteKeyA(HKEY_CLASSES_ROOT, kProtocolKey);
  UpdateRegistry(FALSE);
  std::string modulePath;
  if (SUCCEEDED(GetOwnModulePath(modulePath))) UnregisterTypeLibrary(modulePath);
}

// --- The system's registry --------------------------------------------------

HRESULT OpenKey(HKEY root, const std::string& path, REGSAM access, UniqueHkey& key) {
  return FromRegistryError(RegOpenKeyExA(root, path.c_str(), 0, access, key.Put()));
}

const char* ValueName(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

HRESULT Win32Registry::OpenOrCreateKey(const std::string& path) {
  UniqueHkey key;
  if (SUCCEEDED(OpenKey(root, path, KEY_ALL_ACCESS, key)) ||
      SUCCEEDED(OpenKey(root, path, KEY_READ, key))) {
    return S_OK;
  }
  return FromRegistryError(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, key.Put(), nullptr));
}

HRESULT Win32Registry::SetValue(const std::string& path, const std::string& name,
                                const std::string& data) {
  UniqueHkey key;
  HRESULT hr = OpenKey(root, path, KEY_SET_VALUE, key);
  if (FAILED(hr)) return hr;
  return SetStringValue(key.Get(), ValueName(name), data.c_str());
}

HRESULT Win32Registry::DeleteValue(const std::string& path, const std::string& name) {
  UniqueHkey key;
  HRESULT hr = OpenKey(root, path, KEY_SET_VALUE, key);
  if (FAILED(hr)) return hr;
  return FromRegistryError(RegDeleteValueA(key.Get(), ValueName(name)));
}

bool Win32Registry::KeyExists(const std::string& path) {
  UniqueHkey key;
  return SUCCEEDED(OpenKey(root, path, KEY_READ, key));
}

bool Win32Registry::HasSubkeys(const std::string& path) {
  UniqueHkey key;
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
  UniqueHkey key;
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
    if (!forwards && OtherWordSizeRegistersClass()) {
      OwnViewOnly ownView(classesRoot);
      return RunRegistryScript(script, {{"MODULE", modulePath}}, ownView, forwards);
    }
    return RunRegistryScript(script, {{"MODULE", modulePath}}, classesRoot, forwards);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  try {
    return RegisterServer();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  try {
    UnregisterServer();
  } catch (const std::bad_alloc&) {
    // Unregistration is best-effort: running out of memory is one more
    // failure that is not reported.
  }
  return S_OK;
}
