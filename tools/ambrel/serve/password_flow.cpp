#include <memory>
#include <optional>
#include <string>

#include "package/password_prompt.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/origins.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/query.h"
#include "tools/ambrel/serve/replies.h"
#include "tools/ambrel/serve/server.h"
#include "tools/ambrel/serve/status.h"
#include "tools/ambrel/serve/streamed_body.h"
#include "tools/ambrel/text.h"

// The password flow of a package's request: a form posted only from the
// session's own form, each offered password a guess that is slowed, the
// form again while the package is not open to the session, and a redirect
// after a post so that a reload does not post the password again.

bool ServeServer::IsOwnFormPost(const HttpRequest& request, const Session& session) const {
  // A page of any other origin is refused before its form is read.
  if (!IsPostedFromOwnOrigin(request)) return false;
  const std::optional<std::string> offered = PostedField(request, "form_token");
  return offered && ConstantTimeEquals(*offered, signer_->FormToken(session.id));
}

std::shared_ptr<const CachedAnswer> ServeServer::AnswerAskingPassword(
    const HttpRequest& request, const MappedRequest& mapped, std::unique_ptr<OpenedPackage> package,
    const std::optional<FileVersion>& version, const Session& session, HttpResponse& response,
    bool& guarded) {
  if (request.method == "POST" && !IsOwnFormPost(request, session)) {
    response.status = 403;
    response.SetHeader("Cache-Control", "no-store");
    response.SetContent(
        HttpBody::Text(PasswordFormPage(NameOf(mapped), signer_->FormToken(session.id),
                                        FormNotice::kExpiredForm)),
        kHtml);
    return nullptr;
  }
  if (!FormDecodes(request)) {
    Notice(response, 400, "Bad request", "A form's fields hold no zero byte.");
    response.SetHeader("Cache-Control", "no-store");
    return nullptr;
  }
  // A request that offers a password is a guess, and guesses are slowed.
  const bool guesses = request.method == "POST" || HasQueryKey(request.query, kQueryPasswordKey);
  const std::string guessKey = session.id + '\0' + mapped.file.string();
  if (guesses) {
    if (const auto wait = guesses_.WaitBefore(guessKey)) {
      Notice(response, 429, "Too many wrong passwords",
             "Wait a little before the next try: too many wrong passwords were given.");
      response.SetHeader("Retry-After", std::to_string(wait->count()));
      return nullptr;
    }
  }
  // A session that gave the package's password, or a URL that offers one,
  // has a large stream sent as it decodes; the password is checked before
  // any byte goes, and one found missing or wrong gets the form below.
  if (request.method != "POST" && package != nullptr && MayStreamBodyTo(request) &&
      (guesses || admissions_.IsAdmitted(session.id, mapped.file.string()))) {
    HeldPackage held{.package = std::move(package), .version = *version, .passwordRequired = true};
    std::shared_ptr<const CachedAnswer> instead;
    // Only a body the cache keeps hands its turn out: none here.
    LargeDecodes::Turn keptTurn;
    const bool answered = StreamLargeBody(mapped, request.method == "HEAD", &session, held,
                                          response, instead, keptTurn);
    package = std::move(held.package);
    if (answered) {
      if (guesses) guesses_.RecordSuccess(guessKey);
      guarded = true;
      if (instead) return instead;
      response.SetHeader("Cache-Control", "no-store");
      return nullptr;
    }
  }
  std::optional<std::string> offered = PostedField(request, "password");
  const auto memory = std::make_shared<RequestMemory>(memory_);
  SessionRequestPolicy policy(packages_, &admissions_, session, mapped.file.string(),
                              offered ? &*offered : nullptr, memory);
  // A posted password gets the form again or a redirect: it is checked, and
  // nothing decoded. Any other request is answered through the core.
  bool missing = false;
  std::optional<FetchedInPlace> fetched;
  if (offered) {
    missing = !PasswordLetsThrough(policy, mapped.file.string(), mapped.queryPassword,
                                   mapped.innerPath, std::move(package));
    Scrub(*offered);
  } else {
    fetched = FetchRequestInPlace(RequestOf(mapped, std::move(package)), policy);
    missing = NeedsPassword(*fetched);
  }
  if (guesses) {
    if (missing) {
      guesses_.RecordFailure(guessKey);
    } else {
      guesses_.RecordSuccess(guessKey);
    }
  }

  if (missing) {
    response.status = policy.Refused() ? 403 : 401;
    response.SetHeader("Cache-Control", "no-store");
    response.SetContent(HttpBody::Text(PasswordFormPage(
                            NameOf(mapped), signer_->FormToken(session.id),
                            policy.Refused() ? FormNotice::kInvalidPassword : FormNotice::kNone)),
                        kHtml);
    return nullptr;
  }
  if (offered) {
    // Post, then redirect: a reload does not post the password again.
    Redirect(response, WithQuery(EscapeUrlPath(request.path),
                                 QueryWithout(request.query, {kQueryPasswordKey})));
    return nullptr;
  }
  guarded = policy.Guarded();
  return AnswerOf(std::move(*fetched), *memory, version);
}
