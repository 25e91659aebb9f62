// The protocol object's two run-time forms made as the class object makes
// them, natively under the sanitizers: each keeps the module lock while it
// lives, and nothing survives a refused interface.
#include <gtest/gtest.h>

#include "handler/module_lock.h"
#include "handler/protocol_handler_object.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "platform/urlmon.h"

namespace {

// Answers only IUnknown itself and counts what the aggregate forwards to it.
class CountingOuter final : public IUnknown {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }

  ULONG refs = 1;
};

// No protocol object answers it.
// The objects are made and let go without a request: nobody is asked.
FileRequestPolicy policy([](const char*) { return kPromptCancelled; }, nullptr);

constexpr IID kOtherInterface = {
    0x6344A39F, 0x96A7, 0x11D4, {0x88, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};

TEST(ProtocolObjectTest, StandAloneFormLocksTheModuleWhileItLives) {
  const LONG before = moduleLock.Count();
  void* created = nullptr;
  ASSERT_EQ(CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created, policy), S_OK);
  auto* protocol = static_cast<IInternetProtocol*>(created);
  EXPECT_EQ(moduleLock.Count(), before + 1);
  void* root = nullptr;
  ASSERT_EQ(protocol->QueryInterface(IID_IInternetProtocolRoot, &root), S_OK);
  EXPECT_EQ(root, created);
  EXPECT_EQ(protocol->Release(), 1u);
  EXPECT_EQ(protocol->Release(), 0u);
  EXPECT_EQ(moduleLock.Count(), before);
}

TEST(ProtocolObjectTest, AggregatedFormCountsOnTheOuterObject) {
  const LONG before = moduleLock.Count();
  CountingOuter outer;
  void* created = &created;
  EXPECT_EQ(CreateHandlerInstance(&outer, IID_IInternetProtocol, &created, policy),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(created, nullptr);

  ASSERT_EQ(CreateHandlerInstance(&outer, IID_IUnknown, &created, policy), S_OK);
  auto* inner = static_cast<IUnknown*>(created);
  EXPECT_EQ(moduleLock.Count(), before + 1);
  void* protocol = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IInternetProtocol, &protocol), S_OK);
  EXPECT_EQ(outer.refs, 2u);
  static_cast<IUnknown*>(protocol)->Release();
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(inner->Release(), 0u);
  EXPECT_EQ(moduleLock.Count(), before);
}

TEST(ProtocolObjectTest, RefusedInterfaceLeavesNothingBehind) {
  const LONG before = moduleLock.Count();
  void* created = &created;
  EXPECT_EQ(CreateHandlerInstance(nullptr, kOtherInterface, &created, policy), E_NOINTERFACE);
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(moduleLock.Count(), before);
  EXPECT_EQ(CreateHandlerInstance(nullptr, IID_IInternetProtocol, nullptr, policy), E_POINTER);
}

}  // namespace
