// A compound file's whole tree as text, read by two readers so that their
// readings can be compared: ours, through the storage layer, and libgsf's,
// a reader of another hand, run in a child process because some files take
// it down.
#pragma once

#include <filesystem>
#include <string>

// One line per element, sorted: its path ('/'-separated, each name's UTF-16
// units in hex), its kind and, for a stream, its size and a hash of its bytes;
// a line ending in "error" where an element could not be opened or read. The
// first line says whether the file opened.
struct TreeDump {
  enum class Outcome { kRead, kRefused, kCrashed, kTimedOut } outcome = Outcome::kRead;
  std::string text;
  bool HasErrors() const { return outcome != Outcome::kRead || text.find(" error\n") != text.npos; }
};

TreeDump DumpWithOurReader(const std::filesystem::path& file);
TreeDump DumpWithLibgsf(const std::filesystem::path& file);

const char* OutcomeName(TreeDump::Outcome outcome);
