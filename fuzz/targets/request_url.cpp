// A URL through the protocol object, as the browser runs it: Start, then Read
// until the short read.
//
// First input byte: bits 0-1 choose the form of the rest (0, 1: the text after
// "ambrel://<folder>/", one byte a character; 2: a whole URL, one byte a
// character; 3: a whole URL in UTF-16LE), bit 2 whether the password prompt
// accepts (set) or gives up.
#include <array>
#include <memory>
#include <string>

#include "com/protocol_handler_object.h"
#include "fuzz/targets.h"
#include "fuzz/targets/request_packages.h"
#include "fuzz/targets/scratch_folder.h"
#include "package/package_access.h"
#include "package/password_prompt.h"
#include "platform/com_ptr.h"

namespace {

constexpr ULONG kReadSize = 2048;

// Lives on the caller's stack for the whole request and ignores what it hears.
class QuietSink final : public IInternetProtocolSink, public IInternetBindInfo {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IInternetProtocolSink)) {
      *ppv = static_cast<IInternetProtocolSink*>(this);
    } else if (IsEqualIID(riid, IID_IInternetBindInfo)) {
      *ppv = static_cast<IInternetBindInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(Switch)(PROTOCOLDATA*) override { return E_NOTIMPL; }
  STDMETHOD(ReportProgress)(ULONG, LPCWSTR) override { return S_OK; }
  STDMETHOD(ReportData)(DWORD, ULONG, ULONG) override { return S_OK; }
  STDMETHOD(ReportResult)(HRESULT, DWORD, LPCWSTR) override { return S_OK; }
  STDMETHOD(GetBindInfo)(DWORD*, BINDINFO*) override { return E_NOTIMPL; }
  STDMETHOD(GetBindString)(ULONG, LPOLESTR*, ULONG, ULONG*) override { return E_NOTIMPL; }
};

int promptAnswer = kPromptCancelled;

int AnswerPrompt(const char*) { return promptAnswer; }

// The package folder, made at the first input and removed at exit. Passwords
// are not remembered between inputs, so each input meets the same handler.
class RequestFolder {
 public:
  RequestFolder() : folder_("request") {
    WriteRequestPackages(folder_.Path());
    base_ = u"ambrel://" + folder_.Path().generic_u16string() + u"/";
    SetPasswordPromptHandler(&AnswerPrompt);
    SetPasswordCacheEnabled(false);
  }
  const std::u16string& Base() const { return base_; }

 private:
  ScratchFolder folder_;
  std::u16string base_;
};

const RequestFolder& Folder() {
  static const RequestFolder folder;
  return folder;
}

std::u16string UrlOf(const std::uint8_t* data, std::size_t size) {
  const unsigned form = data[0] & 3u;
  std::u16string url = form < 2 ? Folder().Base() : std::u16string();
  if (form == 3) {
    for (std::size_t i = 1; i + 1 < size; i += 2) {
      url.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    for (std::size_t i = 1; i < size; ++i) url.push_back(static_cast<char16_t>(data[i]));
  }
  return url;
}

RequestAnswer RunRequest(const std::u16string& url) {
  RequestAnswer answer;
  QuietSink sink;
  void* created = nullptr;
  if (FAILED(CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created))) return answer;
  const auto protocol =
      platform::ComPtr<IInternetProtocol>::Adopt(static_cast<IInternetProtocol*>(created));
  answer.started = SUCCEEDED(protocol->Start(platform::AsWide(url.c_str()), &sink, &sink, 0, 0));
  const auto* handler = static_cast<ProtocolHandlerObject*>(protocol.Get());
  answer.errorPage = handler->ServedErrorPage();
  answer.message = handler->ServedMessage();
  if (!answer.started) return answer;
  std::array<std::uint8_t, kReadSize> piece;
  for (;;) {
    ULONG delivered = 0;
    const HRESULT hr = protocol->Read(piece.data(), kReadSize, &delivered);
    answer.bodyBytes += delivered;
    if (hr != S_OK) break;
  }
  return answer;
}

}  // namespace

RequestAnswer AnswerRequestUrl(const std::uint8_t* data, std::size_t size) {
  Folder();
  if (size == 0) return {};
  promptAnswer = (data[0] & 4u) != 0 ? kPromptAccepted : kPromptCancelled;
  return RunRequest(UrlOf(data, size));
}

int FuzzRequestUrl(const std::uint8_t* data, std::size_t size) {
  AnswerRequestUrl(data, size);
  return 0;
}
