#include "tools/ambrel/password.h"

#include <fstream>

#include "codec/text_buffer.h"
#include "package/password_prompt.h"
#include "package/settings.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/text.h"

bool ReadPasswordFile(const fs::path& path, std::string& password, std::string& error) {
  password.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read the password file '" + DisplayPath(path) + "'";
    return false;
  }
  std::getline(file, password);
  if (file.bad()) {
    Scrub(password);
    error = "cannot read the password file '" + DisplayPath(path) + "'";
    return false;
  }
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  if (password.empty()) {
    error = "the first line of the password file '" + DisplayPath(path) + "' is empty";
    return false;
  }
  if (password.find('\0') != std::string::npos) {
    Scrub(password);
    error = "the password in '" + DisplayPath(path) + "' holds a zero byte";
    return false;
  }
  return true;
}

std::string PasswordQueryValue(std::string_view password) {
  return PercentEncode(password,
                       [](unsigned char byte) { return byte >= 0x80 || IsUnreservedByte(byte); });
}

bool QueryCanCarry(std::string_view password) {
  return password.find('&') == std::string_view::npos;
}

std::string NarrowPassword(std::string_view password) {
  std::u16string wide = Text16FromUtf8(password);
  NarrowBuffer narrow;
  narrow.AssignWide(wide.c_str());
  std::string result = narrow.Text();
  Scrub(wide);
  Scrub(narrow);
  return result;
}

bool ConfirmPackagePassword(const PackageSettings& settings, const char* passwordFile,
                            const std::string& packageText, std::string& problem) {
  if (!settings.passwordRequired) return true;
  if (passwordFile != nullptr) {
    std::string password;
    if (!ReadPasswordFile(PathFromArgument(passwordFile), password, problem)) return false;
    std::string narrow = NarrowPassword(password);
    const bool right = narrow == settings.password.Text();
    Scrub(password);
    Scrub(narrow);
    if (!right) {
      problem = "the password in '" + std::string(passwordFile) + "' is not the password of '" +
                packageText + "'";
    }
    return right;
  }
  if (AskForPasswordOnTerminal(settings.password.Text()) == kPromptAccepted) return true;
  problem = "the password of '" + packageText +
            "' was not given (use --password-file FILE, or type it at the prompt)";
  return false;
}
