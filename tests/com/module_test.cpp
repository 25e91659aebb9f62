// ambpp.dll loaded as a client loads it: the class object and its cache,
// what keeps the DLL loaded, and the two forms of the protocol object.
// DllCanUnloadNow is how these tests see the module's lock count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/urlmon.h"

namespace {

// Drives the real DLL through its exported functions and the interfaces they hand out. The fixture
// loads it once and keeps the module handle and two export pointers in static members that the
// tests share. The module's lock count and cached class object therefore carry over from one test
// to the next, and each test has to balance its references and locks. One test unloads the DLL and
// loads it again, which replaces those shared members.
constexpr CLSID kHandlerClassId = {
    0x6344A3A0, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
// The empty interface that the type library names for the class.
constexpr IID kProtocolHandlerInterface = {
    0x6344A39F, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFunction = HRESULT(STDAPICALLTYPE*)();

// The build gives the DLL's path as the build host sees it; under Wine the
// host's root is drive Z:.
std::string WindowsPathOf(std::string path) {
  // A host path such as /build/ambpp.dll becomes Z:\build\ambpp.dll; a path that already has a
  // drive letter only gets its slashes turned.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

template <typename Function>
Function ExportOf(HMODULE module, const char* name) {
  // Through the generic function type, which every function type converts to.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Counts the references the aggregate forwards to it; answers only IUnknown
// itself, so that the protocol interfaces come from the inner object.
class CountingOuter final : public IUnknown {
 public:
  // Follows the COM rule for both outcomes: a granted interface carries a new reference, a refused
  // one leaves the out pointer null.
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // Lets the aggregation test prove that the outer object was asked before the inner one
    // answered.
    ++refusedQueries;
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Never deletes, since the test keeps this object on its stack; the count is there only to be
  // read.
  STDMETHOD_(ULONG, Release)() override { return --refs; }

  // Starts at 1 for the test's own reference, so each count above that comes from the aggregate.
  ULONG refs = 1;
  int refusedQueries = 0;
};

class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    module = LoadLibraryA(WindowsPathOf(AMBPP_DLL_PATH).c_str());
    if (module == nullptr) return;
    getClassObject = ExportOf<GetClassObjectFunction>(module, "DllGetClassObject");
    canUnloadNow = ExportOf<CanUnloadNowFunction>(module, "DllCanUnloadNow");
  }
  static void TearDownTestSuite() {
    if (module != nullptr) FreeLibrary(module);
    module = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(module, nullptr) << "LoadLibrary failed";
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
  }
  // Each test gives back everything it took.
  void TearDown() override { EXPECT_EQ(canUnloadNow(), S_OK); }

  static platform::ComPtr<IClassFactory> Factory() {
    // Starts null so that a failed call gives an empty pointer rather than a stray one.
    void* object = nullptr;
    EXPECT_EQ(getClassObject(kHandlerClassId, IID_IClassFactory, &object), S_OK);
    // Takes over the reference the call returned without adding another; one reference too many
    // would keep the module locked and fail TearDown.
    return platform::ComPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(object));
  }

  static inline HMODULE module = nullptr;
  static inline GetClassObjectFunction getClassObject = nullptr;
  static inline CanUnloadNowFunction canUnloadNow = nullptr;
};

// The export directory of the loaded image, as the loader reads it.
const IMAGE_EXPORT_DIRECTORY& ExportDirectoryOf(HMODULE module) {
  // A module handle is the address where the image is mapped, so the offsets in its headers can
  // simply be added to it.
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const DWORD offset =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT].VirtualAddress;
  return *reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + offset);
}

TEST_F(ModuleTest, ExportsAreTheFourEntryPointsByNameAndOrdinal) {
  const IMAGE_EXPORT_DIRECTORY& exports = ExportDirectoryOf(module);
  EXPECT_STREQ(reinterpret_cast<const char*>(module) + exports.Name, "ambpp.dll");
  // With a base of 1 and four functions the ordinals run from 1 to 4. NumberOfFunctions spans the
  // lowest to the highest ordinal, so a gap in the numbering would raise it too.
  EXPECT_EQ(exports.Base, 1u);
  EXPECT_EQ(exports.NumberOfFunctions, 4u) << "nothing else is exported";
  EXPECT_EQ(exports.NumberOfNames, 4u);
  for (const auto& [ordinal, name] :
       {std::pair{1, "DllCanUnloadNow"}, std::pair{2, "DllGetClassObject"},
        std::pair{3, "DllRegisterServer"}, std::pair{4, "DllUnregisterServer"}}) {
    const FARPROC byName = GetProcAddress(module, name);
    EXPECT_NE(byName, nullptr) << name;
    // The ordinal travels in the low word of the name pointer. Clients may have linked by number,
    // so both lookups must reach the same address.
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), byName) << name;
  }
}

TEST_F(ModuleTest, ClassObjectHeldByAClientKeepsTheModuleButTheCacheDoesNot) {
  platform::ComPtr<IClassFactory> factory = Factory();
  ASSERT_TRUE(factory);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  // A second client reference adds no further reason.
  platform::ComPtr<IClassFactory> shared = factory;
  // Drops only one of two references: the module must stay locked until the last client lets go,
  // and the cache's own reference must not count as a client.
  factory.Reset();
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  shared.Reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, RefusedInterfaceStillLeavesTheClassObjectCached) {
  // Begins as a non-null value, so the null check below proves that the call cleared it.
  void* object = &object;
  EXPECT_EQ(getClassObject(kHandlerClassId, IID_IDispatch, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(canUnloadNow(), S_OK);

  // Each reference is given back at the end of its statement.
  IClassFactory* const first = Factory().Get();
  // Only the pointer's value is used from here on; the reference behind it is already released,
  // and the cache is what keeps the object alive.
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(Factory().Get(), first) << "the same object, kept by the module";
}

TEST_F(ModuleTest, OnlyTheOneClassIdIsAvailable) {
  CLSID other = kHandlerClassId;
  other.Data4[7] = 1;  // one byte off: every byte of the id counts
  for (const CLSID& classId : {other, CLSID_NULL, IID_IClassFactory}) {
    void* object = &object;
    EXPECT_EQ(getClassObject(classId, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
  }
}

TEST_F(ModuleTest, NullOutPointersAreRefused) {
  // Each layer checks its out pointer itself: the export, then the class object's QueryInterface
  // and CreateInstance.
  EXPECT_EQ(getClassObject(kHandlerClassId, IID_IClassFactory, nullptr), E_POINTER);
  const platform::ComPtr<IClassFactory> factory = Factory();
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IInternetProtocol, nullptr), E_POINTER);
}

TEST_F(ModuleTest, StandAloneObjectCountsItselfAndKeepsTheModuleWhileItLives) {
  IInternetProtocol* protocol = nullptr;
  {
    // The inner scope releases the class object before the checks below, so that only the protocol
    // object can be holding the module.
    const platform::ComPtr<IClassFactory> factory = Factory();
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IInternetProtocol,
                                      reinterpret_cast<void**>(&protocol)),
              S_OK);
  }
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "a live object with no client of the class object";

  EXPECT_EQ(protocol->AddRef(), 2u) << "the caller held exactly one reference";
  EXPECT_EQ(protocol->Release(), 1u);
  for (const IID& iid : {IID_IUnknown, IID_IInternetProtocolRoot, IID_IInternetProtocol}) {
    void* face = nullptr;
    ASSERT_EQ(protocol->QueryInterface(iid, &face), S_OK);
    // IInternetProtocol derives from IInternetProtocolRoot, which derives from IUnknown, so one
    // pointer can serve all three.
    EXPECT_EQ(face, protocol) << "one face for all three";
    static_cast<IUnknown*>(face)->Release();
  }
  // The type library's interface for the class is refused like the unrelated ones.
  for (const IID& iid : {kProtocolHandlerInterface, IID_IDispatch, IID_IInternetProtocolInfo}) {
    void* face = &face;
    EXPECT_EQ(protocol->QueryInterface(iid, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);
  }
  // The last reference destroys the object and gives back its hold on the module, which TearDown
  // then confirms.
  EXPECT_EQ(protocol->Release(), 0u);
}

TEST_F(ModuleTest, RefusedInterfaceDestroysTheNewObjectAtOnce) {
  const platform::ComPtr<IClassFactory> factory = Factory();
  for (const IID& iid : {kProtocolHandlerInterface, IID_IDispatch}) {
    void* object = &object;
    EXPECT_EQ(factory->CreateInstance(nullptr, iid, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
  // TearDown sees that nothing survived once the factory is gone.
}

TEST_F(ModuleTest, AggregationIsOfferedOnlyThroughTheInnerUnknown) {
  CountingOuter outer;
  const platform::ComPtr<IClassFactory> factory = Factory();
  void* refused = &refused;
  // While being aggregated, an object may hand out only its inner IUnknown, because the outer
  // object needs that one to control the inner object's lifetime.
  EXPECT_EQ(factory->CreateInstance(&outer, IID_IInternetProtocol, &refused),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused, nullptr);

  IUnknown* inner = nullptr;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(outer.refs, 1u) << "the inner IUnknown counts on its own";
  // The inner count goes from 1 to 2 and back without touching outer.refs.
  EXPECT_EQ(inner->AddRef(), 2u);
  EXPECT_EQ(inner->Release(), 1u);

  void* innerAgain = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &innerAgain), S_OK);
  EXPECT_EQ(innerAgain, inner);
  inner->Release();

  IInternetProtocol* protocol = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IInternetProtocol, reinterpret_cast<void**>(&protocol)),
            S_OK);
  // The two must differ: the inner IUnknown keeps its own count, while the protocol interface
  // passes its reference calls to the outer object.
  EXPECT_NE(static_cast<void*>(protocol), static_cast<void*>(inner));
  EXPECT_EQ(outer.refs, 2u) << "the protocol face's reference is the outer object's";
  // The returned number is the outer object's count: 1 for the test, 1 for this pointer and 1 for
  // the new reference.
  EXPECT_EQ(protocol->AddRef(), 3u);
  EXPECT_EQ(protocol->Release(), 2u);

  // The outer object is asked first; what it refuses the protocol answers.
  void* root = nullptr;
  ASSERT_EQ(protocol->QueryInterface(IID_IInternetProtocolRoot, &root), S_OK);
  EXPECT_EQ(root, protocol);
  EXPECT_EQ(outer.refusedQueries, 1);
  // The reference for root is also the outer object's, raising it from 2 to 3; the Release below
  // takes it back to 2.
  EXPECT_EQ(outer.refs, 3u);
  static_cast<IUnknown*>(root)->Release();
  void* outerFace = nullptr;
  ASSERT_EQ(protocol->QueryInterface(IID_IUnknown, &outerFace), S_OK);
  // COM identity: asked for IUnknown through an aggregated interface, the object must answer with
  // the outer object's, not the inner one.
  EXPECT_EQ(outerFace, static_cast<IUnknown*>(&outer));
  static_cast<IUnknown*>(outerFace)->Release();

  EXPECT_EQ(protocol->Release(), 1u);
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "the aggregate lives while the outer object holds it";
  // This must come last, as it destroys the aggregate. The protocol pointer was released first, so
  // outer.refs is already back at 1.
  EXPECT_EQ(inner->Release(), 0u);
}

TEST_F(ModuleTest, LockServerCountsUntilEveryLockIsUndone) {
  platform::ComPtr<IClassFactory> factory = Factory();
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // The count goes from 3, two locks and one client, to 2, so the locks alone must keep the
  // module.
  factory.Reset();
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "two locks left";
  // Asking again while locked brings the count back to 3; the two unlocks then leave 1 for this
  // client.
  factory = Factory();
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "the client still holds the class object";
  factory.Reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, UnmatchedUnlockIsNotCheckedAndKeepsTheModule) {
  platform::ComPtr<IClassFactory> factory = Factory();
  // Takes the count from 1 for the client to 0, and releasing the factory then takes it to -1.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "the count is below 0, not 0";
  factory = Factory();
  // Repairs the count for the tests that follow: -1, plus 1 for the new client, plus 1 for this
  // lock, leaves 1, which the factory's release at the end brings to 0.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
}

TEST_F(ModuleTest, ThreadsAskingAFreshModuleAtOnceShareOneClassObject) {
  // Unloaded and loaded again, the module has no class object cached.
  ASSERT_TRUE(FreeLibrary(module));
  // FreeLibrary succeeds when it merely drops one of several load references, so the module's
  // absence has to be checked separately.
  EXPECT_EQ(GetModuleHandleA(WindowsPathOf(AMBPP_DLL_PATH).c_str()), nullptr)
      << "the module was not unloaded";
  // Fetches the export pointers again as well, since the old ones point into the unloaded image.
  SetUpTestSuite();
  ASSERT_NE(module, nullptr);

  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element without a lock and nothing is
  // reallocated.
  std::vector<void*> seen(kThreads);
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!start) std::this_thread::yield();
      getClassObject(kHandlerClassId, IID_IClassFactory, &seen[i]);
    });
  }
  // The threads spin until this is set, so that their first calls overlap instead of following one
  // another as the threads are created.
  start = true;
  for (std::thread& thread : threads) thread.join();
  for (void* object : seen) {
    EXPECT_EQ(object, seen[0]);
    // Each thread received a reference of its own, so the shared object is released once per
    // thread.
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
  }
  // Eight null results would also be equal to one another, so this check is needed besides the
  // comparison.
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
