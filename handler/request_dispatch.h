// The URL grammar of the `ambrel` scheme: pieces of the dispatch that stand
// on their own.
#pragma once

#include <string_view>

#include "codec/text_buffer.h"

// True when the text from the last '.' of `name` is one of the package
// extensions, in any letter case.
bool IsPackageName(std::u16string_view name);

// Takes the value of the key "ambpswd" (any letter case) from a query text
// (without its '?'); a later key replaces an earlier one.
void ParseQuery(std::u16string_view query, NarrowBuffer& queryPassword);

// True when a directory search for `path` (ANSI code page) finds an entry.
bool FileExists(const char* path);
