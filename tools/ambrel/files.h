// Files and paths at the tool's edges. Arguments and messages are UTF-8;
// element names inside packages are UTF-16.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_tree.h"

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

// Reading files and writing beneath a folder, as the platform does them.
using platform::FileIdentity;
using platform::FolderBeneath;
using platform::IdentityOf;
using platform::ReadFileInPieces;
using platform::ReadWholeFile;

// "12 bytes", "3.4 KB", "12.0 MB".
std::string SizeText(std::uint64_t bytes);
