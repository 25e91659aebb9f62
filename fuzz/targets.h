// The fuzz targets: one plain function per outside input of the handler,
// shared by the libFuzzer programs and the test that replays kept inputs.
// Each returns 0 and leaves no state behind that the next input could see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tests/support/request_runner.h"

// A URL through a protocol object, against a folder of packages made once.
// The first byte chooses the form of the rest (see request_url.cpp).
int FuzzRequestUrl(const std::uint8_t* data, std::size_t size);
// How the URL target's request ended, so that tests can see that its folder
// really serves.
Fetched AnswerRequestUrl(const std::uint8_t* data, std::size_t size);
// The stored bytes of a "_settings" stream, or (first byte odd) a plain value
// sequence that our writer codes first.
int FuzzSettings(const std::uint8_t* data, std::size_t size);
// A content stream: the first byte chooses the package version, the rest are
// the stream's stored bytes, header included where the version has one.
int FuzzContentStream(const std::uint8_t* data, std::size_t size);
// Plain bytes stored as the authoring side stores a content stream and
// decoded back: the first byte chooses the version and the encoding, the
// rest are the plain bytes.
int FuzzContentRoundTrip(const std::uint8_t* data, std::size_t size);
// A whole compound file, opened, walked and loaded as a package.
int FuzzStorageFile(const std::uint8_t* data, std::size_t size);
// The text of a registration script, run forwards and backwards.
int FuzzRegistryScript(const std::uint8_t* data, std::size_t size);
#ifndef _WIN32
// A whole compound file through our own reader alone, from memory.
int FuzzCompoundFile(const std::uint8_t* data, std::size_t size);
// A page's bytes read for search, as HTML or plain text (see page_text.cpp).
int FuzzPageText(const std::uint8_t* data, std::size_t size);
#endif

using FuzzFunction = int (*)(const std::uint8_t*, std::size_t);

struct FuzzTarget {
  const char* name;
  FuzzFunction run;
};

// Every target, under the name its program, corpus and kept inputs use.
std::span<const FuzzTarget> FuzzTargets();
const FuzzTarget* FindFuzzTarget(const std::string& name);

struct Seed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Seed inputs for a target, made by our writer.
std::vector<Seed> MakeSeeds(const std::string& target);
