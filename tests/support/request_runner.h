// Drives a protocol object as the browser does and records what it reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "handler/caller_sink.h"
#include "platform/urlmon.h"

class RequestPolicy;

// One call the protocol object made on its sink, in a form tests compare.
struct SinkCall {
  enum Kind { kProgress, kData, kResult } kind;
  ULONG status = 0;  // progress: the BINDSTATUS; data: the flags; result: the HRESULT
  std::u16string text;
  ULONG progress = 0;
  ULONG progressMax = 0;

  bool operator==(const SinkCall&) const = default;
};

// Shows a call in a failure message: "progress 1 C:/x", "data 12 5 5".
void PrintTo(const SinkCall& call, std::ostream* out);

SinkCall Progress(ULONG status, std::u16string text);
SinkCall Data(ULONG progress);
SinkCall Result(HRESULT result);

class RecordingSink final : public CallerSink {
 public:
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }

  STDMETHOD(ReportProgress)(ULONG status, LPCWSTR text) override;
  STDMETHOD(ReportData)(DWORD flags, ULONG progress, ULONG progressMax) override;
  STDMETHOD(ReportResult)(HRESULT result, DWORD error, LPCWSTR text) override;

  std::vector<SinkCall> calls;
  ULONG refs = 1;
};

struct Fetched {
  HRESULT startResult = E_UNEXPECTED;
  std::u16string mimeType;
  std::vector<std::uint8_t> body;
  std::vector<SinkCall> calls;
  std::uint32_t byteCount = 0;
  // The error page served (0 for none), and whether a message text was.
  std::uint32_t errorPage = 0;
  bool message = false;
};

// Start, then Read in pieces of `readSize` until S_FALSE, with a protocol
// object that follows `policy`.
Fetched Fetch(const std::u16string& url, RequestPolicy& policy, ULONG readSize = 2048);

// The same with the tests' usual policy: packages opened from their files,
// the process's password cache, and a prompt that nobody answers.
Fetched Fetch(const std::u16string& url, ULONG readSize = 2048);

// A prompt that nobody answers (kPromptUnavailable).
int NobodyToAsk(const char* expectedPassword);

// The URL of `file` (plus `rest`, e.g. "/pages/a.htm?ambpswd=x") in the
// scheme's form: ambrel://<path with forward slashes><rest>.
std::u16string UrlOf(const std::filesystem::path& file, const std::u16string& rest = u"");

// A URL or path as a browser sends a link: every byte beyond ASCII, and the
// space, percent-encoded (the UTF-8 of "café" becomes "caf%C3%A9").
std::string BrowserSpelling(std::string_view url);

// The bytes of error page `id` as the module carries it.
std::vector<std::uint8_t> ErrorPageBytes(unsigned id);

// The path as the request core carries it to the platform's calls: UTF-8,
// '/' between names.
std::string RequestPathOf(const std::filesystem::path& file);
