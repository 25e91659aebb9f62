// Which names may cross between a package and the file system.
#pragma once

#include <string>
#include <string_view>

// The name of the settings stream at the top of every package.
inline constexpr std::u16string_view kSettingsStreamName = u"_settings";

// Whether two element names are the same in the letter case that compound
// files ignore (ASCII letters; the writer compares them so too).
bool SameElementName(std::u16string_view a, std::u16string_view b);
// Orders names as the tool lists them: without regard to ASCII letter case,
// then by their units.
bool ElementNameLess(std::u16string_view a, std::u16string_view b);

// Why a stored element name cannot become a file or folder under the
// extraction folder, or empty when it can: "." and "..", names holding '/' or
// '\\' or a control character, unpaired surrogates, and on Windows also the
// characters ':' '*' '?' '"' '<' '>' '|', the reserved device names and names
// ending in a dot or a space.
std::string ExtractNameProblem(std::u16string_view name);

// Why a file or folder name cannot be an element name of a compound file, or
// empty when it can: more than 31 UTF-16 units, or holding '/', '\\', ':' or
// '!'.
std::string PackNameProblem(std::u16string_view name);

// A name or path as messages quote it: UTF-8, with control characters shown
// as \xNN, unpaired surrogates and the characters that reorder text (U+202E
// and its kin) as \uNNNN, and the quote itself escaped.
std::string QuotedName(std::u16string_view name);

// The same without the quotes and with quotes and backslashes left alone, for
// listings.
std::string PrintableName(std::u16string_view name);
