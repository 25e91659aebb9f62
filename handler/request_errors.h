// How a request ends early. Any step of a request throws one of these (or
// anything else); the dispatch catches it once and answers the browser with
// an error page or the message text, so that the browser always has a body.
#pragma once

#include <cstdint>

// The integer id of one of the module's HTML error pages. Only the low 16 bits
// name the page.
struct ErrorPageId {
  std::uint32_t id;
};

// A message text that becomes the whole body of the answer. The text is a
// constant of the program, never built from request data.
struct MessageFailure {
  const char* text;
};

namespace ErrorPage {
inline constexpr ErrorPageId kNoStartFile{204};
inline constexpr ErrorPageId kNoValidPassword{205};
inline constexpr ErrorPageId kBadSecurityInfo{206};
inline constexpr ErrorPageId kUnhandledException{208};
inline constexpr ErrorPageId kStreamNotFound{210};
inline constexpr ErrorPageId kStreamOpenFailed{211};
inline constexpr ErrorPageId kStreamReadFailed{212};
inline constexpr ErrorPageId kPathNotFound{213};
inline constexpr ErrorPageId kPathOpenFailed{214};
inline constexpr ErrorPageId kPathInvalid{215};
inline constexpr ErrorPageId kFileNotFound{216};
inline constexpr ErrorPageId kInvalidUrl{217};
inline constexpr ErrorPageId kBlank{218};
inline constexpr ErrorPageId kFileReadFailed{220};
inline constexpr ErrorPageId kNoFileExtension{222};
}  // namespace ErrorPage
