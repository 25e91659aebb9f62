// The built-in table of extensions and the MIME types the handler reports for
// them. The type of a document comes from its name alone.
#pragma once

#include <array>
#include <cstddef>

struct MimeTypeRow {
  const char16_t* extension;  // without its dot, in lower case
  const char16_t* mimeType;
};

inline constexpr std::size_t MimeTypeTableSize = 190;
extern const std::array<MimeTypeRow, MimeTypeTableSize> MimeTypeTable;

// The MIME type of an extension (without its dot), compared without regard to
// the case of the letters A-Z. "*" is an ordinary key, not a wildcard. Never
// null: an extension without a row, and a null one, give the empty text. The
// result belongs to the table.
const char16_t* MimeTypeForExtension(const char16_t* extension);

// The type the handler reports for an extension: the built-in table's, and
// where it has none, the system's (see platform/system_mime_types.h), which
// the Windows build never asks. Never null.
const char16_t* ReportedMimeType(const char16_t* extension);

// The reported type of a file name (ended by a zero) by what follows its
// last '.'; null for a name without one.
const char16_t* ReportedMimeTypeOfName(const char16_t* name);
