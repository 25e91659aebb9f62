// The folder the URL target requests from: packages of each kind made by our
// writer, a plain file and a sub-folder, so that fuzzed paths resolve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The size of the largest stream of each package, "big.bin".
inline constexpr std::size_t kBigStreamBytes = 9000;

// Bytes without repeats that a coder could shorten.
std::vector<std::uint8_t> VariedBytes(std::size_t size);

void WriteRequestPackages(const std::filesystem::path& folder);

// Requests (relative to the folder) that reach each kind of answer, for seeds.
std::vector<std::string> SampleRequests();
