#include "launcher/launch_command.h"

#include <algorithm>

#include "platform/ascii.h"

namespace launcher {
namespace {

constexpr char kQuote = '"';
constexpr std::string_view kScheme = "x-qzv://";

// A quoted name is what lies between its leading quotes and the next quote;
// words after that quote are dropped. A text of quotes only has no such name
// and stays as it is.
std::string_view ApplyQuoteRule(std::string_view text) {
  if (text.empty() || text.front() != kQuote) return text;
  const std::size_t nameStart = text.find_first_not_of(kQuote);
  if (nameStart == std::string_view::npos) return text;
  const std::size_t nameEnd = text.find(kQuote, nameStart);
  return text.substr(nameStart, nameEnd == std::string_view::npos ? nameEnd : nameEnd - nameStart);
}

}  // namespace

std::string_view RefusalMessage(Refusal reason) {
  switch (reason) {
    case Refusal::kQuoteInFileName:
      return "The file name contains a double quote, which no file name can hold. "
             "The browser was not started.";
    case Refusal::kCommandTooLong:
      return "The file name is too long to be opened in the browser. "
             "The browser was not started.";
    case Refusal::kBrowserPathTooLong:
      return "The browser path from the Registry is too long. The browser was not started.";
  }
  return "The browser was not started.";
}

std::string NormaliseFileText(std::string_view fileText) {
  std::string slashed(fileText);
  std::ranges::replace(slashed, '\\', '/');
  return std::string(ApplyQuoteRule(slashed));
}

bool IsPackageName(std::string_view normalisedFileText) {
  const std::size_t lastDot = normalisedFileText.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  const std::string_view extension = normalisedFileText.substr(lastDot);
  return AsciiEqualFolded(extension, ".amb") || AsciiEqualFolded(extension, ".qzv");
}

std::variant<std::string, Refusal> BuildLaunchCommand(std::string_view browserPath,
                                                      std::string_view fileText) {
  if (browserPath.size() >= kBrowserPathBytes) return Refusal::kBrowserPathTooLong;
  const std::string file = NormaliseFileText(fileText);
  if (file.find(kQuote) != std::string::npos) return Refusal::kQuoteInFileName;

  std::string command;
  command.reserve(kCommandBufferBytes);
  command += kQuote;
  command += browserPath;
  command += "\" \"";
  command += kScheme;
  command += file;
  if (IsPackageName(file)) command += '/';
  command += kQuote;
  if (command.size() >= kCommandBufferBytes) return Refusal::kCommandTooLong;
  return command;
}

}  // namespace launcher
