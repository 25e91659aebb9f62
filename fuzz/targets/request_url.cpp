// A URL through the protocol object, as the browser runs it: Start, then Read
// until the short read.
//
// First input byte: bits 0-1 choose the form of the rest (0, 1: the text after
// "ambrel://<folder>/", one byte a character; 2: a whole URL, one byte a
// character; 3: a whole URL in UTF-16LE), bit 2 whether the password prompt
// accepts (set) or gives up. The URL is also split on its own, as if it were
// canonical already, and the parts are checked against the text they came
// from.
#include "handler/request_url.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/targets.h"
#include "fuzz/targets/request_packages.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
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
  }
  const std::u16string& Base() const { return base_; }
  RequestPolicy& Policy() { return policy_; }

 private:
  TempDir folder_;
  std::u16string base_;
  FileRequestPolicy policy_{&AnswerPrompt, nullptr};
};

RequestFolder& Folder() {
  static RequestFolder folder;
  return folder;
}

// The file and the inner path are the request text's own pieces, in order.
void CheckSplit(std::u16string_view url) {
  const std::optional<RequestUrl> parsed = ParseRequestUrl(url);
  if (!parsed) return;
  const std::u16string_view request = url.substr(url.find(u"//") + 2);
  if (!request.starts_with(parsed->file)) std::abort();
  if (parsed->hasInnerPath) {
    const std::u16string_view rest = request.substr(parsed->file.size());
    if (!rest.starts_with(parsed->innerPath) || !parsed->innerPath.starts_with(u'/')) std::abort();
    if (parsed->innerPath.find(u'?') != std::u16string::npos) std::abort();
  }
  if (parsed->blank && (parsed->isPackage || !parsed->queryPassword.empty())) std::abort();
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
  const std::u16string url = UrlFromInput(data, size);
  CheckSplit(url);
  return Fetch(url, Folder().Policy());
}

int FuzzRequestUrl(const std::uint8_t* data, std::size_t size) {
  AnswerRequestUrl(data, size);
  return 0;
}
