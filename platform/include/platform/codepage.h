// Conversion between UTF-16 and the system's ANSI code page (UTF-8 on native
// builds, see utf8.h for what becomes of text that is not UTF-8). Both calls follow the two-step
// convention of the Win32 converters: with no output buffer (or a capacity of 0) they return the
// number of units the conversion needs; otherwise they write at most
// `capacity` units and return how many they wrote, or 0 when the output does
// not fit or the arguments are invalid.
#pragma once

namespace platform {

// `length` counts the input units to convert, or -1 for a zero-terminated text
// whose terminator is converted (and counted) too; a length of 0 converts
// nothing and returns 0. Characters that the code page cannot hold become the
// code page's default character, '?'; UTF-8 holds every character.
int NarrowFromWide(const char16_t* text, int length, char* out, int capacity);
int WideFromNarrow(const char* text, int length, char16_t* out, int capacity);

}  // namespace platform
