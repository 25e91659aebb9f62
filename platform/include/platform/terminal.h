// The user's terminal (the controlling terminal on native builds, the console
// on Windows), for asking a secret without echoing it.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Shows `prompt` and reads one line with echo off. False when there is no
// terminal or the input ended.
bool ReadHiddenLine(const char* prompt, std::string& line);

// Writes a line of text to the terminal, when there is one.
void TellTerminal(const char* text);

// Makes standard output carry bytes unchanged (no line-end translation).
void MakeStandardOutputBinary();

// Whether `file` (an open C stream such as stderr) writes to a terminal: a
// tty on native builds, a console on Windows (not a pipe, a file or NUL).
bool IsTerminal(std::FILE* file);

}  // namespace platform
