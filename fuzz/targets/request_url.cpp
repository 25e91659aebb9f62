// A URL through the protocol object, as the browser runs it: Start, then Read
// until the short read.
//
// First input byte: bits 0-1 choose the form of the rest (0, 1: the text after
// "ambrel://<folder>/", one byte a character; 2: a whole URL, one byte a
// character; 3: a whole URL in UTF-16LE), bit 2 whether the password prompt
// accepts (set) or gives up.
#include <string>

#include "fuzz/targets.h"
#include "fuzz/targets/request_packages.h"
#include "package/package_access.h"
#include "package/password_prompt.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

int promptAnswer = kPromptCancelled;

int AnswerPrompt(const char*) { return promptAnswer; }

// The package folder, made at the first input and removed at exit. Passwords
// are not remembered between inputs, so each input meets the same handler.
class RequestFolder {
 public:
  RequestFolder() {
    WriteRequestPackages(folder_.Path());
    base_ = u"ambrel://" + folder_.Path().generic_u16string() + u"/";
    SetPasswordPromptHandler(&AnswerPrompt);
    SetPasswordCacheEnabled(false);
  }
  const std::u16string& Base() const { return base_; }

 private:
  TempDir folder_;
  std::u16string base_;
};

const RequestFolder& Folder() {
  static const RequestFolder folder;
  return folder;
}

std::u16string UrlFromInput(const std::uint8_t* data, std::size_t size) {
  const unsigned form = data[0] & 3u;
  std::u16string url = form < 2 ? Folder().Base() : std::u16string();
  if (form == 3) {
    for (std::size_t i = 1; i + 1 < size; i += 2) {
      url.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
  } else {
    for (std::size_t i = 1; i < size; ++i) url.push_back(static_cast<char16_t>(data[i]));
  }
  return url;
}

}  // namespace

Fetched AnswerRequestUrl(const std::uint8_t* data, std::size_t size) {
  Folder();
  if (size == 0) return {};
  promptAnswer = (data[0] & 4u) != 0 ? kPromptAccepted : kPromptCancelled;
  return Fetch(UrlFromInput(data, size));
}

int FuzzRequestUrl(const std::uint8_t* data, std::size_t size) {
  AnswerRequestUrl(data, size);
  return 0;
}
