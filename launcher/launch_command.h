// The text work of the launcher: from the browser path and the file text it
// was given, the command line that starts the browser on the file's "x-qzv"
// URL, or the reason why no browser may be started. No platform calls, so
// that every rule can be exercised on any system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace launcher {

// The command is handed to the new process from a buffer of this many bytes,
// its terminating zero included.
inline constexpr std::size_t kCommandBufferBytes = 520;
// The browser path lives in a buffer of this many bytes, its terminating zero
// included, whether read from the registry or expanded.
inline constexpr std::size_t kBrowserPathBytes = 260;

// Why a browser command was not built.
enum class Refusal {
  // A double quote survived the quote rule: it would end the quoted URL and
  // hand further arguments to the browser.
  kQuoteInFileName,
  // The command would not fit its buffer.
  kCommandTooLong,
  // The browser path (after environment expansion) would not fit its buffer.
  kBrowserPathTooLong,
};

// The text of the message box that tells the user why nothing was started.
std::string_view RefusalMessage(Refusal reason);

// Turns the file text as the launcher received it into the text that goes into
// the URL: every '\' becomes '/', and a text that starts with a double quote is
// cut to what lies between its leading quotes and the next quote.
std::string NormaliseFileText(std::string_view fileText);

// Whether the normalised file text names a package: the text from its last '.'
// on is ".amb" or ".qzv" in any letter case.
bool IsPackageName(std::string_view normalisedFileText);

// The whole text work: normalises the file text, picks the package form and
// formats `"<browser>" "x-qzv://<file>/"` (package) or `"<browser>"
// "x-qzv://<file>"` (any other file), with both texts inserted unchanged.
std::variant<std::string, Refusal> BuildLaunchCommand(std::string_view browserPath,
                                                      std::string_view fileText);

}  // namespace launcher
