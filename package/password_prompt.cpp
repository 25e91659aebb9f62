/*
 * Wipes secrets from memory and asks for a password on the terminal until it matches or the user
 * gives up. Each typed line is copied into a scratch buffer for trimming and comparing, and both
 * are wiped before a result is returned.
 */
#include "package/password_prompt.h"

#include <cstring>
#include <string>
#include <vector>

#include "codec/text_buffer.h"
#include "platform/terminal.h"

void Scrub(void* bytes, std::size_t size) {
  volatile unsigned char* cursor = static_cast<volatile unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) cursor[i] = 0;
}

void Scrub(std::string& secret) {
  Scrub(secret.data(), secret.capacity());
  secret.clear();
}

void Scrub(std::u16string& secret) {
  Scrub(secret.data(), secret.capacity() * sizeof(char16_t));
  secret.clear();
}

void Scrub(NarrowBuffer& secret) {
  if (secret.Capacity() > 0) Scrub(secret.Text(), static_cast<std::size_t>(secret.Capacity()));
}

int AskForPasswordOnTerminal(const char* expectedPassword) {
  std::string line;
  for (;;) {
    if (!platform::ReadHiddenLine("Password: ", line)) {
      Scrub(line);
      return kPromptCancelled;
    }
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    Scrub(line);
    TrimSpaces(text.data());
    // Both verdicts are taken before the wipe below, which would make every entry look empty. A
    // null expected password matches nothing, so the loop then ends only by giving up.
    const bool empty = text[0] == '\0';
    const bool right =
        !empty && expectedPassword != nullptr && std::strcmp(text.data(), expectedPassword) == 0;
    Scrub(text.data(), text.size());
    if (empty) return kPromptCancelled;
    if (right) return kPromptAccepted;
    platform::TellTerminal("Invalid password");
  }
}
