// Package passwords at the tool's edge: never on the command line itself,
// only from a file (--password-file) or from the terminal prompt.
#pragma once

#include <string>
#include <string_view>

#include "package/password_prompt.h"
#include "package/settings.h"
#include "tools/ambrel/files.h"

// The first line of the file, with its trailing CR/LF taken off (UTF-8).
// False, with `error` saying why, when it cannot be read, is empty or holds
// a zero byte.
bool ReadPasswordFile(const fs::path& path, std::string& password, std::string& error);

// A password (UTF-8) as the value of the URL's "ambpswd", for a handler that
// canonicalises the URL with escapes decoded: every ASCII character but
// letters, digits and "-._~" becomes %XX, so that '&', '#', '%', '?', '/', '\\', blanks and control
// characters come through as they are. Non-ASCII characters stay as they
// are: the URL reaches the handler as UTF-16 and the handler converts it to
// the ANSI code page, as it does the stored password.
std::string PasswordQueryValue(std::string_view password);

// Whether a password given at the URL reaches the handler whole: the query
// is split at '&' after its escapes are decoded, so a password holding '&'
// cannot be given there.
bool QueryCanCarry(std::string_view password);

// `password` (UTF-8) in the ANSI code page, as the handler compares it.
std::string NarrowPassword(std::string_view password);

// Whether the user gave the password of a package whose settings are
// `settings`: read from `passwordFile` when there is one, else asked for on
// the terminal. True at once when the package requires none; false, with
// `problem` saying why, otherwise. `packageText` names the package in it.
bool ConfirmPackagePassword(const PackageSettings& settings, const char* passwordFile,
                            const std::string& packageText, std::string& problem);
