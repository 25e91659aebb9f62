// Files and paths at the tool's edges. Arguments and messages are UTF-8;
// element names inside packages are UTF-16.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

// The path that a command-line argument names.
fs::path PathFromArgument(std::string_view argument);

// A path as messages show it (UTF-8).
std::string DisplayPath(const fs::path& path);

// A path as messages quote it: 'path'.
std::string QuotedPath(const fs::path& path);

// A path in its generic form ('/' separators) as UTF-8.
std::string GenericDisplayPath(const fs::path& path);

// A path's text in UTF-16, for the storage layer.
std::u16string Text16OfPath(const fs::path& path);

// The file-name component for an element name (which must already be known
// to be a possible file name, see names.h).
fs::path PathComponentOf(std::u16string_view name);

// The element name of a directory entry's file name; false when the name
// cannot be given in UTF-16 (on native builds: it is not UTF-8).
bool ElementNameOf(const fs::path& fileName, std::u16string& name);

// Reads a whole file; on failure `error` tells why.
bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error);

// Creates `path` with `bytes` in it; fails when anything (a link included) is
// already there, so nothing is ever written through a link.
bool WriteNewFile(const fs::path& path, std::span<const std::uint8_t> bytes, std::string& error);

// Moves `from` onto `to` in the same folder. With `replace`, what is at `to`
// is replaced (a link there is replaced, not followed); without it, the move
// fails when something is there.
bool MoveFileInto(const fs::path& from, const fs::path& to, bool replace, std::string& error);

// "12 bytes", "3.4 KB", "12.0 MB".
std::string SizeText(std::uint64_t bytes);
