// Self-registration of ambpp.dll: the protocol key that makes the URL moniker
// layer hand "ambrel:" URLs to the ProtocolHandler class, the class keys from
// the script resource, and the type library.

// The platform's vocabulary comes first: the OLE headers below build on it.
#include "platform/com.h"
// clang-format off
#include <oleauto.h>
#include <olectl.h>
// clang-format on

#include <new>
#include <string>

#include "codec/text_buffer.h"
#include "com/module_file.h"
#include "com/registry_win32.h"
#include "platform/com_ptr.h"

namespace {

constexpr char kProtocolKey[] = "PROTOCOLS\\Handler\\ambrel";
constexpr char kProtocolDescription[] =
    "ambrel: Ambrel File Asychronous Pluggable Protocol Handler";

using UnRegisterTypeLibFunction = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// --- Protocol key ---------------------------------------------------------

HRESULT WriteProtocolKey() {
  platform::UniqueRegistryKey key;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, kProtocolKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, key.Put(), nullptr) != ERROR_SUCCESS) {
    return SELFREG_E_CLASS;
  }
  if (FAILED(SetStringValue(key.Get(), nullptr, kProtocolDescription))) return SELFREG_E_CLASS;
  std::string classId;
  if (FAILED(ProtocolHandlerClassIdText(classId)) ||
      FAILED(SetStringValue(key.Get(), "CLSID", classId.c_str()))) {
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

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

  platform::UniqueModule oleaut(LoadLibraryA("oleaut32.dll"));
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

}  // namespace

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
