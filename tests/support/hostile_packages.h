// Packages in shapes that only an attacker writes, made from a small real
// package whose directory and allocation table are changed in place: many
// streams that all start on one chain of sectors that loops back on itself,
// each claiming a size far beyond what the file holds, in a sparse file of
// the length the claim needs (a few kilobytes on disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// `streams` streams named s000.htm, s001.htm, ... of `streamSize` bytes each,
// beside a sound index.htm, in a file made sparse to `fileSize` bytes. False
// when the file cannot be written.
bool MakeLoopingPackage(const std::filesystem::path& path, std::size_t streams,
                        std::uint32_t streamSize, std::uint64_t fileSize);

// The name of the stream `i` of such a package.
std::u16string LoopingStreamName(std::size_t i);
