// Asking the user for a package's password. The request path calls
// AskForPassword; what asks is replaceable, so that the Windows module can
// show its dialog and tests can answer without a person.
#pragma once

#include <string>

// Dialog-style results: 1 when the right password was given, 2 when the user
// gave up, -1 when nobody could be asked.
inline constexpr int kPromptAccepted = 1;
inline constexpr int kPromptCancelled = 2;
inline constexpr int kPromptUnavailable = -1;

// Asks until the text typed equals `expectedPassword` or the user gives up.
using PasswordPromptHandler = int (*)(const char* expectedPassword);

// Installs `handler` (null restores the terminal prompt) and returns the one
// it replaces.
PasswordPromptHandler SetPasswordPromptHandler(PasswordPromptHandler handler);

int AskForPassword(const char* expectedPassword);

// Overwrites a secret before its memory goes back, in a way the compiler
// may not leave out.
void Scrub(std::string& secret);

// The prompt on the user's terminal, with echo off. Spaces around the text are
// ignored; a wrong text is answered with "Invalid password" and asked again;
// an empty line, the end of input or no terminal at all gives up.
int AskForPasswordOnTerminal(const char* expectedPassword);
