// `ambrel get [--report] [--out-dir DIR] URL...`: runs each URL through a new
// protocol object as the browser does (Start, then Read in 2048-byte pieces),
// one after the other in one process, so a password given once carries over.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "com/protocol_handler_object.h"
#include "platform/terminal.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/text.h"

namespace {

constexpr ULONG kReadSize = 2048;

struct GetOptions {
  bool report = false;
  const char* outDir = nullptr;
  std::vector<const char*> urls;
};

// Writes every report of the request to standard error when asked, one line
// each, in the order the protocol object makes them.
class ReportingSink final : public IInternetProtocolSink, public IInternetBindInfo {
 public:
  explicit ReportingSink(bool report) : report_(report) {}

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
  // Lives on the caller's stack for the whole request.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  STDMETHOD(Switch)(PROTOCOLDATA*) override { return E_NOTIMPL; }
  STDMETHOD(ReportProgress)(ULONG status, LPCWSTR text) override {
    if (report_) {
      std::fprintf(stderr, "progress %u %s\n", static_cast<unsigned>(status),
                   Utf8FromText16(platform::AsText16(text)).c_str());
    }
    return S_OK;
  }
  STDMETHOD(ReportData)(DWORD flags, ULONG progress, ULONG progressMax) override {
    if (report_) {
      std::fprintf(stderr, "data %u %u %u\n", static_cast<unsigned>(flags),
                   static_cast<unsigned>(progress), static_cast<unsigned>(progressMax));
    }
    return S_OK;
  }
  STDMETHOD(ReportResult)(HRESULT result, DWORD error, LPCWSTR) override {
    if (report_) {
      std::fprintf(stderr, "result 0x%08X %u\n", static_cast<unsigned>(result),
                   static_cast<unsigned>(error));
    }
    return S_OK;
  }

  STDMETHOD(GetBindInfo)(DWORD*, BINDINFO*) override { return E_NOTIMPL; }
  STDMETHOD(GetBindString)(ULONG, LPOLESTR*, ULONG, ULONG*) override { return E_NOTIMPL; }

 private:
  bool report_;
};

struct Fetched {
  HRESULT startResult = S_OK;
  std::string mimeType;
  std::vector<std::uint8_t> body;
};

Fetched Fetch(const char* url, bool report) {
  Fetched fetched;
  // The protocol object holds the sink until it goes, so the sink lives longer.
  ReportingSink sink(report);
  void* created = nullptr;
  fetched.startResult = CreateHandlerInstance(nullptr, IID_IInternetProtocol, &created);
  if (FAILED(fetched.startResult)) return fetched;
  const auto protocol =
      platform::ComPtr<IInternetProtocol>::Adopt(static_cast<IInternetProtocol*>(created));
  const std::u16string wideUrl = Text16FromUtf8(url);
  fetched.startResult = protocol->Start(platform::AsWide(wideUrl.c_str()), &sink, &sink, 0, 0);
  fetched.mimeType =
      Utf8FromText16(static_cast<ProtocolHandlerObject*>(protocol.Get())->MimeType().Text());
  if (FAILED(fetched.startResult)) return fetched;
  std::uint8_t piece[kReadSize];
  for (;;) {
    ULONG delivered = 0;
    const HRESULT hr = protocol->Read(piece, kReadSize, &delivered);
    fetched.body.insert(fetched.body.end(), piece, piece + delivered);
    if (hr != S_OK) break;
  }
  return fetched;
}

bool WriteAll(std::FILE* to, const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size();
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

constexpr const char* kUsage = "usage: ambrel get [--report] [--out-dir DIR] URL...\n";

int UsageError(const char* message) {
  std::fprintf(stderr, "ambrel get: %s\n%s", message, kUsage);
  return 1;
}

}  // namespace

int RunGet(int argc, char** argv) {
  GetOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--report") {
      options.report = true;
    } else if (argument == "--out-dir") {
      if (++i == argc) return UsageError("--out-dir needs a folder");
      options.outDir = argv[i];
    } else if (argument.starts_with("--")) {
      return UsageError("unknown option");
    } else {
      options.urls.push_back(argv[i]);
    }
  }
  if (options.urls.empty()) return UsageError("no URL given");
  if (options.outDir == nullptr && options.urls.size() > 1) {
    return UsageError("several URLs need --out-dir");
  }

  if (options.outDir == nullptr) platform::MakeStandardOutputBinary();
  bool anyStartFailed = false;
  for (std::size_t i = 0; i < options.urls.size(); ++i) {
    const Fetched fetched = Fetch(options.urls[i], options.report);
    anyStartFailed = anyStartFailed || FAILED(fetched.startResult);
    if (options.outDir == nullptr) {
      if (!WriteAll(stdout, fetched.body) || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "ambrel get: cannot write the body: %s\n", std::strerror(errno));
        return 1;
      }
      continue;
    }
    const std::string path = std::string(options.outDir) + "/" + std::to_string(i + 1);
    if (!WriteFile(path, fetched.body)) {
      std::fprintf(stderr, "ambrel get: cannot write '%s'\n", path.c_str());
      return 1;
    }
    std::printf("%zu\t%s\t%zu\t0x%08X\n", i + 1, fetched.mimeType.c_str(), fetched.body.size(),
                static_cast<unsigned>(fetched.startResult));
  }
  return anyStartFailed ? 2 : 0;
}
