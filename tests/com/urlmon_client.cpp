/*
 * Fetches a URL through the system's moniker layer as a browser would, and builds the packages and
 * URLs that such fetches need. A fetch registers a callback object in a bind context and starts
 * the bind, then runs the thread's message loop while the callback gathers the MIME type, body and
 * final result into one Download. The Download and the callback both live on the fetching
 * function's stack, so it waits for foreign references to go before returning. COM must be
 * initialized on the calling thread beforehand.
 */
#include "tests/com/urlmon_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "package/package_writer.h"
#include "platform/com_ptr.h"

using std::chrono::steady_clock;

// "/b/x.dll" becomes "Z:\b\x.dll"; a path that already has a drive only gets its slashes turned.
std::string WindowsPathOf(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

namespace {

// Runs the thread's messages, through which the moniker layer delivers an
// asynchronous bind, until `done` holds or the time is up.
bool PumpMessagesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds whatever the
  // limit.
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Waits for a message, but at most 10 ms, so that a condition that changes without one is
    // noticed too.
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// The client's side of a bind: asks for an asynchronous, pulled stream and
// reads whatever each notification makes available.
class DownloadCallback final : public IBindStatusCallback {
 public:
  // Keeps a reference only, so the Download must outlive this object.
  explicit DownloadCallback(Download& download) : download(download) {}

  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
      *ppv = static_cast<IBindStatusCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  // Never deletes the object, as it lives on the stack; the count only shows whether others still
  // hold it.
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
  bool OnlyOwnerLeft() const { return refs == 1; }

  STDMETHOD(OnStartBinding)(DWORD, IBinding*) override { return S_OK; }
  STDMETHOD(GetPriority)(LONG*) override { return E_NOTIMPL; }
  STDMETHOD(OnLowResource)(DWORD) override { return S_OK; }
  STDMETHOD(OnProgress)(ULONG, ULONG, ULONG status, LPCWSTR text) override {
    if (status == BINDSTATUS_MIMETYPEAVAILABLE && text != nullptr) download.mimeType = text;
    return S_OK;
  }
  STDMETHOD(OnStopBinding)(HRESULT result, LPCWSTR) override {
    // The result is stored before `stopped`, the flag that the message loop waits for.
    download.stopResult = result;
    download.stopped = true;
    return S_OK;
  }
  STDMETHOD(GetBindInfo)(DWORD* flags, BINDINFO* info) override {
    *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA;
    // The caller states how large its structure is, so only that many bytes are cleared and the
    // size is put back.
    const ULONG size = info->cbSize;
    std::memset(info, 0, size);
    info->cbSize = size;
    return S_OK;
  }
  STDMETHOD(OnDataAvailable)(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override {
    if (medium == nullptr || medium->tymed != TYMED_ISTREAM || medium->pstm == nullptr) {
      return S_OK;
    }
    // A pulled stream is read until it has nothing more for now (E_PENDING)
    // or at all (S_FALSE).
    std::uint8_t piece[4096];
    for (;;) {
      ULONG delivered = 0;
      const HRESULT hr = medium->pstm->Read(piece, sizeof piece, &delivered);
      // Bytes are kept before the result is examined, since a read that ends the stream may still
      // deliver some.
      download.body.insert(download.body.end(), piece, piece + delivered);
      if (hr != S_OK || delivered == 0) break;
    }
    return S_OK;
  }
  STDMETHOD(OnObjectAvailable)(REFIID, IUnknown*) override { return S_OK; }

 private:
  Download& download;
  // The initial 1 stands for the function that owns the object.
  LONG volatile refs = 1;
};

// Applies to each of the two waits separately, so together they can take up to ten seconds.
constexpr auto kBindLimit = std::chrono::seconds(5);

}  // namespace

Download FetchThroughUrlmon(const std::wstring& url) {
  Download download;
  DownloadCallback callback(download);
  {
    platform::ComPtr<IMoniker> moniker;
    // Each step overwrites the result, so it ends as the first failure or the outcome of the bind
    // itself.
    download.bindResult = CreateURLMonikerEx(nullptr, url.c_str(), moniker.Put(), URL_MK_UNIFORM);
    if (FAILED(download.bindResult)) return download;
    platform::ComPtr<IBindCtx> context;
    download.bindResult = CreateBindCtx(0, context.Put());
    if (FAILED(download.bindResult)) return download;
    download.bindResult = RegisterBindStatusCallback(context.Get(), &callback, nullptr, 0);
    if (FAILED(download.bindResult)) return download;
    platform::ComPtr<IStream> stream;
    download.bindResult = moniker->BindToStorage(context.Get(), nullptr, IID_IStream,
                                                 reinterpret_cast<void**>(stream.Put()));
    if (SUCCEEDED(download.bindResult)) {
      // A time-out is not reported here; the caller has to look at `stopped`.
      PumpMessagesUntil([&] { return download.stopped; }, kBindLimit);
    }
    RevokeBindStatusCallback(context.Get(), &callback);
  }
  // The moniker layer lets go of the callback on its own time; it lives on
  // this stack, so it must not be left referenced.
  EXPECT_TRUE(PumpMessagesUntil([&] { return callback.OnlyOwnerLeft(); }, kBindLimit));
  return download;
}

std::wstring WriteOnePagePackage(const std::filesystem::path& file,
                                 const std::vector<std::uint8_t>& page) {
  PackageWriterSettings writerSettings;
  writerSettings.settings.versionText = u"1.9";
  PackageWriter writer(file.u16string().c_str(), writerSettings);
  // Failures are recorded without stopping, so a URL is returned in any case.
  EXPECT_EQ(writer.AddStream(u"pages/a.htm", page, StreamEncoding::Both), S_OK);
  EXPECT_EQ(writer.Commit(), S_OK);
  return WideUrlOf(file, L"/pages/a.htm");
}

std::wstring WideUrlOf(const std::filesystem::path& file, const std::wstring& rest) {
  std::wstring path = file.generic_wstring();
  if (path.size() >= 2 && path[1] == L':') path = path.substr(0, 1) + L"%3A" + path.substr(2);
  return L"ambrel://" + path + rest;
}
