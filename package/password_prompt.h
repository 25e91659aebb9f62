// Asking the user for a package's password, and wiping secrets. Which prompt
// a request uses is its policy's choice (package/request_policy.h): the
// browser's module shows its dialog, the tool asks on the terminal.
#pragma once

#include <cstddef>
#include <string>

#include "codec/text_buffer.h"

// Dialog-style results: 1 when the right password was given, 2 when the user
// gave up, -1 when nobody could be asked.
inline constexpr int kPromptAccepted = 1;
inline constexpr int kPromptCancelled = 2;
inline constexpr int kPromptUnavailable = -1;

// Overwrites a secret with zeros before its memory goes back, through a
// volatile pointer so that the compiler cannot leave the writes out as dead
// stores. Every secret of the program is wiped with these.
void Scrub(void* bytes, std::size_t size);
// The string's whole capacity is wiped, then the string emptied.
void Scrub(std::string& secret);
void Scrub(std::u16string& secret);
// The buffer's whole capacity; its text is left empty.
void Scrub(NarrowBuffer& secret);

// The prompt on the user's terminal, with echo off. Spaces around the text are
// ignored; a wrong text is answered with "Invalid password" and asked again;
// an empty line, the end of input or no terminal at all gives up.
int AskForPasswordOnTerminal(const char* expectedPassword);
