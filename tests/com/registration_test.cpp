// Registration of ambpp.dll: DllRegisterServer/DllUnregisterServer against
// the registry of the test prefix, read back key by key, the type library and
// the version block.
#include "platform/com.h"
// clang-format off
#include <oleauto.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/com/expected_registration.h"
#include "tests/support/temp_dir.h"

namespace {

// The type library is built for the word size of the DLL.
#ifdef _WIN64
constexpr SYSKIND kTypeLibKind = SYS_WIN64;
// Names the platform subkey under the type library's version key, where the registered library
// path is read back.
constexpr char kTypeLibPlatform[] = "win64";
#else
constexpr SYSKIND kTypeLibKind = SYS_WIN32;
constexpr char kTypeLibPlatform[] = "win32";
#endif

// The DLL's path as the Windows side sees the build tree.
std::string DllWindowsPath() {
  // The build path is absolute with forward slashes, so /b/ambpp.dll becomes Z:\b\ambpp.dll. The
  // registry tests compare this text exactly, so its spelling matters as much as where it points.
  std::string path = std::string("Z:") + AMBPP_DLL_PATH;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The script as the DLL carries it.
std::string DllScript() {
  // Mapping the DLL as a data file runs none of its code and resolves no imports. A failed load
  // gives an empty script, which the comparison with the source then reports.
  HMODULE file = LoadLibraryExA(DllWindowsPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (file == nullptr) return {};
  std::string script;
  if (HRSRC found = FindResourceA(file, MAKEINTRESOURCEA(101), "REGISTRY")) {
    // The resource has no terminator, so its length comes from SizeofResource. The bytes are
    // copied because the pointer lies inside the mapping that FreeLibrary removes.
    script.assign(static_cast<const char*>(LockResource(LoadResource(file, found))),
                  SizeofResource(file, found));
  }
  FreeLibrary(file);
  return script;
}

// The interpreter is tested against the script of the source tree; this is
// what ties that script to the DLL.
TEST(DllScriptTest, IsTheScriptOfTheSourceTree) {
  // Binary mode keeps line endings as they are, since the comparison is byte for byte.
  std::ifstream file(std::filesystem::path("Z:" AMBREL_REGISTRATION_SCRIPT), std::ios::binary);
  ASSERT_TRUE(file);
  const std::string source{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(source, DllScript());
}

// --- The DLL against the system's registry ------------------------------------

using EntryPoint = HRESULT(STDAPICALLTYPE*)();

// Reads a subtree of HKEY_CLASSES_ROOT; an absent key reads as nothing.
void ReadTree(HKEY parent, const std::string& path, const std::string& name, Tree& tree) {
  // The key is opened by `name` relative to `parent`, while `path` is only the label its values
  // are filed under.
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // Indexing creates the entry even when the key has no values, so an empty key differs from an
  // absent one in the result.
  Values& values = tree[path];
  for (DWORD i = 0;; ++i) {
    char valueName[256];
    // Both lengths go in as buffer sizes and come back as actual sizes, so they must be set afresh
    // on each round.
    DWORD nameLength = sizeof valueName;
    BYTE data[1024];
    DWORD dataLength = sizeof data;
    DWORD type = 0;
    if (RegEnumValueA(key, i, valueName, &nameLength, nullptr, &type, data, &dataLength) !=
        ERROR_SUCCESS) {
      break;
    }
    // REG_SZ data carries its terminator; the type and the terminator are
    // part of what is compared.
    std::string text(reinterpret_cast<char*>(data), dataLength);
    // A key's default value has the empty name, which is why the tests look it up as [""].
    values[std::string(valueName, nameLength)] = type == REG_SZ ? text : "<type>" + text;
  }
  for (DWORD i = 0;; ++i) {
    char subkey[256];
    DWORD length = sizeof subkey;
    if (RegEnumKeyExA(key, i, subkey, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    std::string child(subkey, length);
    // The child is opened through the still open parent handle, so the key may be closed only
    // after the loop. Below "A", a subkey "B" is filed as "A\B".
    ReadTree(key, path + "\\" + child, child, tree);
  }
  RegCloseKey(key);
}

// At the root the label and the name to open are the same; they part only in the recursion. An
// absent root gives an empty tree.
Tree ReadClassesRoot(const std::string& path) {
  Tree tree;
  ReadTree(HKEY_CLASSES_ROOT, path, path, tree);
  return tree;
}

void DeleteClassesRootTree(const std::string& path) {
  // The result is ignored, since an absent key is already what the caller wants.
  RegDeleteTreeA(HKEY_CLASSES_ROOT, path.c_str());
}

// This holds for a key without values too, because ReadTree records each key it opens. It reads
// the whole subtree to find out.
bool ClassesRootKeyExists(const std::string& path) { return !ReadClassesRoot(path).empty(); }

// Missing parents are created along the way, and a key that already exists is simply opened. A
// failed assertion leaves only this helper; the calling test goes on with the failure recorded.
void CreateClassesRootKey(const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &key, nullptr));
  RegCloseKey(key);
}

// Every tree the registration touches, read in one go.
Tree ReadRegistration() {
  // merge keeps the first entry when a path occurs twice, but the roots lie apart, so nothing is
  // dropped. The shared parent "CLSID" is not read as a root.
  Tree all;
  for (std::string root :
       {std::string("PROTOCOLS\\Handler\\ambrel"), std::string("ambrel.Handler.1"),
        std::string("ambrel.Handler"), kClassKey, std::string("TypeLib\\") + kTypeLibId}) {
    all.merge(ReadClassesRoot(root));
  }
  return all;
}

// Gives each test a loaded DLL whose registration has been taken back, and cleans the registry
// afterwards. Load and Unload are separate from SetUp and TearDown so that a test can swap in
// another copy of the DLL.
class DllRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(DllWindowsPath()); }

  // Replaces the handle and both entry points, so a DLL loaded earlier must go through Unload
  // first.
  void Load(const std::string& path) {
    library = LoadLibraryA(path.c_str());
    ASSERT_NE(nullptr, library);
    // GCC's check of function casts accepts the detour through void (*)(), where a direct cast
    // from FARPROC can warn.
    registerServer = reinterpret_cast<EntryPoint>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "DllRegisterServer")));
    unregisterServer = reinterpret_cast<EntryPoint>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "DllUnregisterServer")));
    ASSERT_NE(nullptr, registerServer);
    ASSERT_NE(nullptr, unregisterServer);
    // Clears what an earlier, interrupted run may have registered. Its result does not matter
    // here.
    unregisterServer();
  }
  // The DLL must still be loaded when its unregister function runs. The explicit deletions then
  // take what it leaves behind, such as a foreign subkey that a test created. Clearing the
  // pointers lets TearDown call this again after a test has already done so.
  void Unload() {
    if (unregisterServer != nullptr) unregisterServer();
    DeleteClassesRootTree("ambrel.Handler");
    DeleteClassesRootTree(kClassKey);
    if (library != nullptr) FreeLibrary(library);
    library = nullptr;
    registerServer = unregisterServer = nullptr;
  }
  void TearDown() override { Unload(); }

  // The value as RegEnumValueA reads it: REG_SZ with its terminator.
  static std::string Sz(const std::string& text) { return text + '\0'; }

  // Leaves out the type library's keys, which RegistersProtocolClassAndTypeLibrary checks one by
  // one.
  Tree ExpectedRegistration() const {
    Tree expected;
    for (auto& [path, values] : ExpectedClassKeys(DllWindowsPath())) {
      // "CLSID" is the parent shared by all classes, and ReadRegistration does not list it.
      if (path == "CLSID") continue;
      // Indexing adds a key without values as an empty entry, just as ReadTree does, so both trees
      // compare equal.
      Values& read = expected[path];
      for (auto& [name, data] : values) read[name] = Sz(data);
    }
    expected["PROTOCOLS\\Handler\\ambrel"] = {
        {"", Sz("ambrel: Ambrel File Asychronous Pluggable Protocol Handler")},
        {"CLSID", Sz(kClassId)}};
    return expected;
  }

  // Works on its own copy, so the caller can still look up the type library's entries. rfind with
  // position 0 tests for a prefix only.
  static Tree WithoutTypeLib(Tree tree) {
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("TypeLib\\", 0) == 0; });
    return tree;
  }

  // Null while no DLL is loaded. The two entry points are valid only as long as this handle is
  // held.
  HMODULE library = nullptr;
  EntryPoint registerServer = nullptr;
  EntryPoint unregisterServer = nullptr;
};

TEST_F(DllRegistrationTest, RegistersProtocolClassAndTypeLibrary) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(S_OK, registerServer());
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The time is printed for information; no expectation depends on it.
  std::cout << "DllRegisterServer took "
            << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us\n";

  Tree registry = ReadRegistration();
  EXPECT_EQ(ExpectedRegistration(), WithoutTypeLib(registry));

  std::string version = std::string("TypeLib\\") + kTypeLibId + "\\1.0";
  // Indexing below would create a missing key, so its presence is asserted first.
  ASSERT_EQ(1u, registry.count(version));
  EXPECT_EQ(Sz("Ambrel File Asychronous Pluggable Protocol Handler"), registry[version][""]);
  // The "0" is the neutral language, so the full key ends in \1.0\0\win64 or \1.0\0\win32.
  EXPECT_EQ(Sz(DllWindowsPath()), registry[version + "\\0\\" + kTypeLibPlatform][""]);
  // Adding 1 keeps the trailing backslash: Z:\b\ambpp.dll gives Z:\b\.
  std::string directory = DllWindowsPath().substr(0, DllWindowsPath().rfind('\\') + 1);
  EXPECT_EQ(Sz(directory), registry[version + "\\HELPDIR"][""]);
}

TEST_F(DllRegistrationTest, RegisteringAgainRebuildsOnlyTheClassKey) {
  ASSERT_EQ(S_OK, registerServer());
  Tree once = ReadRegistration();
  // One extra key goes under the class key, which must be rebuilt without it, and one under the
  // ProgID key, which must keep it.
  CreateClassesRootKey(kClassKey + "\\Stale");
  CreateClassesRootKey("ambrel.Handler\\Foreign");

  ASSERT_EQ(S_OK, registerServer());
  Tree twice = ReadRegistration();
  // erase both proves that the foreign key survived and removes it, so the rest must equal the
  // first registration. A surviving "Stale" key would break that equality.
  EXPECT_EQ(1u, twice.erase("ambrel.Handler\\Foreign"));
  EXPECT_EQ(once, twice);
}

TEST_F(DllRegistrationTest, UnregisteringRemovesAllButClsidAndAlwaysSucceeds) {
  ASSERT_EQ(S_OK, registerServer());
  EXPECT_EQ(S_OK, unregisterServer());
  EXPECT_EQ(Tree{}, ReadRegistration());
  EXPECT_TRUE(ClassesRootKeyExists("CLSID"));
  // The second call finds nothing left to remove and must still succeed.
  EXPECT_EQ(S_OK, unregisterServer());
  EXPECT_EQ(Tree{}, ReadRegistration());
}

TEST_F(DllRegistrationTest, ForeignSubkeyKeepsItsProgIdKey) {
  ASSERT_EQ(S_OK, registerServer());
  CreateClassesRootKey("ambrel.Handler\\Foreign");
  EXPECT_EQ(S_OK, unregisterServer());
  // Only the ProgID key's default value and the foreign subkey remain. The outer parentheses keep
  // the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((Tree{{"ambrel.Handler", {{"", Sz(kDisplayName)}}}, {"ambrel.Handler\\Foreign", {}}}),
            ReadRegistration());
}

// A volatile key takes no lasting subkeys, so the script cannot create
// "ambrel.Handler.1\\CLSID": the class keys are taken back, the protocol key
// stays, and no type library is registered.
TEST_F(DllRegistrationTest, KeyThatCannotBeCreatedUndoesTheClassKeys) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, "ambrel.Handler.1", 0, nullptr,
                                           REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr));
  // Closing the handle does not remove a volatile key; it stays in place for the registration to
  // run into.
  RegCloseKey(key);

  EXPECT_EQ(DISP_E_EXCEPTION, registerServer());
  Tree expected = ExpectedRegistration();
  // Keeps just the entries that start with "PROTOCOLS".
  std::erase_if(expected, [](const auto& entry) { return entry.first.rfind("PROTOCOLS", 0) != 0; });
  EXPECT_EQ(expected, ReadRegistration());
  // Unload does not name this key, so it is removed here in case a failed expectation left it
  // behind for later tests.
  DeleteClassesRootTree("ambrel.Handler.1");
}

TEST_F(DllRegistrationTest, PathWithAQuoteIsStoredUnchanged) {
  // Takes back what SetUp loaded, since Load would overwrite the only handle to it.
  Unload();
  TempDir folder;
  std::filesystem::path copy = folder / "it's here" / "ambpp.dll";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(DllWindowsPath(), copy);
  Load(copy.string());
  ASSERT_EQ(S_OK, registerServer());
  Tree registry = ReadClassesRoot(kClassKey + "\\InprocServer32");
  EXPECT_EQ(Sz(copy.string()), registry[kClassKey + "\\InprocServer32"][""]);
  // Must happen before `folder` goes out of scope, as Windows does not delete the file of a loaded
  // DLL. TearDown would come too late.
  Unload();
}

// The type library as the DLL carries it.
TEST(TypeLibraryTest, DescribesTheClassAndItsInterface) {
  std::string narrow = DllWindowsPath();
  // Widening character by character is right only for ASCII paths.
  std::wstring path(narrow.begin(), narrow.end());
  ITypeLib* library = nullptr;
  ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), &library));

  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
  EXPECT_EQ(0, attributes->lcid);
  EXPECT_EQ(kTypeLibKind, attributes->syskind);
  EXPECT_EQ(1, attributes->wMajorVerNum);
  EXPECT_EQ(0, attributes->wMinorVerNum);
  // The loader adds the disk-image flag; the library itself sets none.
  EXPECT_EQ(0, attributes->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
  // The attribute block belongs to the library and goes back through it, not to a general free
  // function.
  library->ReleaseTLibAttr(attributes);

  BSTR name = nullptr;
  BSTR help = nullptr;
  // Index -1 asks for the library itself rather than one of its types. The caller owns the
  // returned strings.
  ASSERT_EQ(S_OK, library->GetDocumentation(-1, &name, &help, nullptr, nullptr));
  EXPECT_STREQ(L"AMB", name);
  EXPECT_STREQ(L"Ambrel File Asychronous Pluggable Protocol Handler", help);
  SysFreeString(name);
  SysFreeString(help);

  struct Expected {
    const wchar_t* name;
    TYPEKIND kind;
    const wchar_t* help;
  };
  // The order is that of the type indexes in the library, so the loop can pair both by `i`.
  const Expected expected[] = {
      {L"IProtocolHandler", TKIND_INTERFACE, L"IProtocolHandler Interface"},
      {L"ProtocolHandler", TKIND_COCLASS, L"Pluggable Protocol Handler Class"},
  };
  ASSERT_EQ(2u, library->GetTypeInfoCount());
  for (UINT i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(S_OK, library->GetDocumentation(i, &name, &help, nullptr, nullptr));
    EXPECT_STREQ(expected[i].name, name);
    EXPECT_STREQ(expected[i].help, help);
    SysFreeString(name);
    SysFreeString(help);

    ITypeInfo* info = nullptr;
    ASSERT_EQ(S_OK, library->GetTypeInfo(i, &info));
    TYPEATTR* type = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&type));
    EXPECT_EQ(expected[i].kind, type->typekind);
    // Neither type declares methods of its own. The one implemented type is the base for the
    // interface and the default interface for the class.
    EXPECT_EQ(0, type->cFuncs);
    EXPECT_EQ(1, type->cImplTypes);
    EXPECT_EQ(0, type->wMajorVerNum);
    if (type->typekind == TKIND_INTERFACE) {
      // Only these two flags are ruled out for the interface; the class below must match its flags
      // exactly.
      EXPECT_EQ(0, type->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
    } else {
      EXPECT_EQ(TYPEFLAG_FCANCREATE, type->wTypeFlags);
    }
    info->ReleaseTypeAttr(type);

    // The interface's base is IUnknown from stdole2; the class's default
    // interface is IProtocolHandler.
    HREFTYPE reference = 0;
    ITypeInfo* implemented = nullptr;
    // A type's base or interface is reached in two steps: index 0 gives a reference, and the
    // reference gives the type information.
    ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(0, &reference));
    ASSERT_EQ(S_OK, info->GetRefTypeInfo(reference, &implemented));
    ASSERT_EQ(S_OK, implemented->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
    EXPECT_STREQ(i == 0 ? L"IUnknown" : L"IProtocolHandler", name);
    SysFreeString(name);
    if (i == 1) {
      INT flags = 0;
      ASSERT_EQ(S_OK, info->GetImplTypeFlags(0, &flags));
      EXPECT_EQ(IMPLTYPEFLAG_FDEFAULT, flags);
    }
    implemented->Release();
    info->Release();
  }
  library->Release();
}

// The version block, read through the system's version calls.
TEST(VersionBlockTest, AnnouncesSelfRegistration) {
  using SizeFunction = DWORD(WINAPI*)(LPCSTR, LPDWORD);
  using InfoFunction = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
  using QueryFunction = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);
  HMODULE versionDll = LoadLibraryA("version.dll");
  ASSERT_NE(nullptr, versionDll);
  // Returns a plain function pointer that each caller casts to the real signature; a missing
  // export comes back null and fails the assertion below.
  auto find = [&](const char* name) {
    return reinterpret_cast<void (*)()>(GetProcAddress(versionDll, name));
  };
  auto getSize = reinterpret_cast<SizeFunction>(find("GetFileVersionInfoSizeA"));
  auto getInfo = reinterpret_cast<InfoFunction>(find("GetFileVersionInfoA"));
  auto query = reinterpret_cast<QueryFunction>(find("VerQueryValueA"));
  ASSERT_TRUE(getSize && getInfo && query);

  std::string path = DllWindowsPath();
  DWORD size = getSize(path.c_str(), nullptr);
  ASSERT_NE(0u, size);
  std::vector<char> block(size);
  ASSERT_TRUE(getInfo(path.c_str(), 0, size, block.data()));

  // Queries return pointers into `block`, so nothing is freed and the block must outlive each use
  // of `found`.
  void* found = nullptr;
  UINT length = 0;
  ASSERT_TRUE(query(block.data(), "\\", &found, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(found);
  // The high word is the major and the low word the minor number, so 0x00010005 is 1.5, in line
  // with the string "1, 5, 0, 0".
  EXPECT_EQ(0x00010005u, fixed->dwFileVersionMS);
  EXPECT_EQ(0u, fixed->dwFileVersionLS);
  EXPECT_EQ(0x00010005u, fixed->dwProductVersionMS);
  EXPECT_EQ(0u, fixed->dwProductVersionLS);
  EXPECT_EQ(0x3Fu, fixed->dwFileFlagsMask);
  EXPECT_EQ(0u, fixed->dwFileFlags);
  EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
  EXPECT_EQ(0u, fixed->dwFileSubtype);

  ASSERT_TRUE(query(block.data(), "\\VarFileInfo\\Translation", &found, &length));
  // Each translation is a pair of 16-bit words, so four bytes mean exactly one language and code
  // page.
  ASSERT_EQ(4u, length);
  EXPECT_EQ(0x0409, static_cast<const WORD*>(found)[0]);
  EXPECT_EQ(1200, static_cast<const WORD*>(found)[1]);

  const std::pair<const char*, const char*> strings[] = {
      {"Comments", ""},
      {"FileDescription", "JXP COM DLL"},
      {"FileVersion", "1, 5, 0, 0"},
      {"InternalName", "JXP"},
      {"LegalTrademarks", ""},
      {"OLESelfRegister", "yes"},
      {"OriginalFilename", "ambpp.dll"},
      {"PrivateBuild", ""},
      {"ProductName", "Ambrel File Pluggable Protocol"},
      {"ProductVersion", "1, 5, 0, 0"},
      {"SpecialBuild", ""},
  };
  for (const auto& [name, value] : strings) {
    SCOPED_TRACE(name);
    // The table name joins the translation's words in hexadecimal: 0x0409 and 1200, which is
    // 0x04B0, give 040904B0.
    std::string entry = std::string("\\StringFileInfo\\040904B0\\") + name;
    found = nullptr;
    ASSERT_TRUE(query(block.data(), entry.c_str(), &found, &length));
    EXPECT_STREQ(value, static_cast<const char*>(found));
  }
  FreeLibrary(versionDll);
}

}  // namespace
