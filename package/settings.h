// The settings of a package: the record that its "_settings" stream decodes
// into, and the loader that fills it.
//
// Stored form of the stream: a sequence of values, scrambled with the content
// key and then splay-coded. Each value is a 16-bit type code (little-endian)
// followed by its bytes: 1, 2, 4 or 8 for the fixed-size types, a 16-byte
// class id for an object, and for every other type a text: a 32-bit byte
// count, then the UTF-16 text with its 16-bit terminator (so the count is
// 2 x characters + 2, or 0 for the empty text). The values stand in this
// order; the format version (FormatVersionOf) decides how far the sequence
// goes:
//
//   #      version  type   field                          a failing read
//   1               text   versionText                    ends the load
//   2      >= 17    any    none: read and dropped         ends the load
//   3               text   startFile                      ends the load
//   4               bool   passwordRequired               ends the load
//   5               text   password, kept if 4 is true    ends the load
//   6               text   textA                          ends the load
//   7, 8            bool   flagA, flagB                   ends the load
//   9, 10           text   textB, textC                   ends the load
//   11              text   textD                          empties it, goes on
//   12     >= 14    bool   flagC                          ends the load
//   13, 14 >= 15    bool   flagD, flagE                   ends the load
//   15     >= 15    text   textE                          ends the load
//   16     >= 16    text   textF                          ends the load
//   17-19  >= 17    bool   flagF, flagG, flagH            ends the load
//   20     >= 17    text   textG                          empties it, goes on
//   21     >= 19    int32  integerA                       ends the load
//   22     >= 19    text   wideTextA                      empties it
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/text_buffer.h"
#include "platform/storage.h"

class PackageSettings {
 public:
  PackageSettings();
  PackageSettings(const PackageSettings&) = delete;
  PackageSettings& operator=(const PackageSettings&) = delete;

  // Puts every field back to its default.
  void Reset();

  NarrowBuffer versionText;
  // The inner path of the document shown when a request names none, without
  // a leading "/".
  NarrowBuffer startFile;
  NarrowBuffer password;
  NarrowBuffer textA;
  NarrowBuffer textB;
  NarrowBuffer textC;
  NarrowBuffer textD;
  NarrowBuffer textE;
  NarrowBuffer textF;
  NarrowBuffer textG;
  WideBuffer wideTextA;
  bool flagA = false;
  bool passwordRequired = false;
  bool flagB = false;
  bool flagC = true;
  bool flagD = false;
  bool flagE = false;
  bool flagF = false;
  bool flagG = false;
  bool flagH = false;
  std::int32_t integerA = -1;
};

// The format version of a settings stream, from its version text: the
// characters with the dots taken out (a dot is skipped and the character
// after it copied unseen; a dot at the end ends the text), at most 10 of
// them, read as a decimal integer as atoi reads it (out-of-range values are
// clamped to the 32-bit range). Callers compare it unsigned, so a negative
// number counts as higher than every version.
std::uint32_t FormatVersionOf(const char* versionText);

// How loading settings fails: a constant text that says why.
struct SettingsFailure {
  const char* text;
};

// Fills `settings` from the "_settings" stream of the package's root storage,
// starting from the defaults. Raises a SettingsFailure when the stream cannot
// be opened (or, where it is missing in a way that allows it, created empty).
// Once the stream is open nothing is raised: a stream that cannot be read or
// decoded, or a value that cannot be read, ends the load quietly and the
// fields from there on keep their defaults.
void LoadSettings(PackageSettings& settings, platform::Storage& storage);

// The same load from the stored bytes of a "_settings" stream that were
// already read out of it.
void LoadSettingsFromBytes(PackageSettings& settings, const std::uint8_t* stored, std::size_t size);
