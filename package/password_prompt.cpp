#include "package/password_prompt.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "codec/text_buffer.h"
#include "platform/terminal.h"

namespace {

std::atomic<PasswordPromptHandler> currentHandler{&AskForPasswordOnTerminal};

}  // namespace

void Scrub(std::string& secret) {
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

PasswordPromptHandler SetPasswordPromptHandler(PasswordPromptHandler handler) {
  return currentHandler.exchange(handler != nullptr ? handler : &AskForPasswordOnTerminal);
}

int AskForPassword(const char* expectedPassword) { return currentHandler.load()(expectedPassword); }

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
    const bool empty = text[0] == '\0';
    const bool right =
        !empty && expectedPassword != nullptr && std::strcmp(text.data(), expectedPassword) == 0;
    std::memset(text.data(), 0, text.size());
    if (empty) return kPromptCancelled;
    if (right) return kPromptAccepted;
    platform::TellTerminal("Invalid password");
  }
}
