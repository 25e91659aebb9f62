#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/mime_types.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/query.h"
#include "tools/ambrel/serve/replies.h"
#include "tools/ambrel/serve/server.h"
#include "tools/ambrel/serve/status.h"
#include "tools/ambrel/serve/validators.h"
#include "tools/ambrel/text.h"

// What a document's request gets: a plain file from its descriptor, a
// package's answer from the answer cache or through the handler, within the
// memory budget.

namespace fs = std::filesystem;

namespace {

// When a request that found the memory budget full may ask again.
constexpr int kBusyRetrySeconds = 1;

// The type of a handler answer, as the browser's handler gives it.
std::string FetchedType(const FetchOutcome& fetched) {
  if (fetched.message) return "text/plain";
  if (fetched.errorPage != 0) return "text/html";
  if (fetched.mimeType.empty()) return "application/octet-stream";
  return fetched.mimeType;
}

SharedBody SharedText(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  SharedBody body;
  body.bytes = {reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size()};
  body.heldBytes = owner->size();
  body.owner = std::move(owner);
  return body;
}

std::string Megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// A body that the memory budget could not hold. Too large is for good with
// this budget: 507 (the server cannot hold what the answer needs), which
// asks for no retry. Busy is for now: 503 with a time to come back.
std::shared_ptr<const CachedAnswer> MemoryRefusalAnswer(MemoryRefusal refusal,
                                                        const MemoryLimits& limits,
                                                        std::uint64_t largestBody) {
  auto answer = std::make_shared<CachedAnswer>();
  answer->type = kHtml;
  const std::string budget = "--memory-mb " + std::to_string(limits.totalBytes >> 20);
  if (refusal == MemoryRefusal::kTooLarge) {
    answer->status = 507;
    answer->body = SharedText(NoticePage(
        "Too large for this server",
        "This stream decodes to more than the server's memory budget lets one answer hold (" +
            Megabytes(largestBody) + " of " + budget +
            "). Start 'ambrel serve' again with a larger --memory-mb to read it."));
  } else {
    answer->status = 503;
    answer->retryAfterSeconds = kBusyRetrySeconds;
    answer->body =
        SharedText(NoticePage("Server busy", "Other answers hold the server's memory budget (" +
                                                 budget + ") just now. Try again in a moment."));
  }
  return answer;
}

// The MIME type the handler gives a plain file, from the last part of its name.
std::string PlainFileType(const std::string& requestPath) {
  const std::string_view name = std::string_view(requestPath).substr(requestPath.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::u16string extension = Text16FromUtf8(name.substr(dot + 1));
  const std::string type = Utf8FromText16(MimeTypeForExtension(extension.c_str()));
  return type.empty() ? "application/octet-stream" : type;
}

// A regular file answered from its descriptor, opened beneath the root and
// never read into memory; false for anything else (missing, a folder, a FIFO,
// a device, a way out).
bool ServeRegularFile(const ServedRoot& root, const fs::path& file, const std::string& requestPath,
                      HttpResponse& response) {
  std::optional<ServedRoot::OpenedFile> opened = root.OpenWithVersion(file.native());
  if (!opened) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(opened->version.size);
  response.SetContent(HttpBody::File(std::move(opened->descriptor), size),
                      PlainFileType(requestPath));
  SetValidators(response, opened->version, "");
  return true;
}

}  // namespace

bool ServeServer::ServeThroughHandler(const HttpRequest& request, const MappedRequest& mapped,
                                      const Session& session, HttpResponse& response,
                                      bool mayWait) {
  if (!mapped.isPackage) {
    // Plain files never reach the handler, which would open them by path.
    if (!ServeRegularFile(root_, mapped.file, request.path, response)) {
      Notice(response, 404, "Not found", "No file of the served folder has this name.");
    }
    return true;
  }

  std::shared_ptr<const CachedAnswer> answer;
  // The turn of a large body this request decoded, held while it is sent:
  // large bodies in memory stay as few as the turns, the cache's aside.
  LargeDecodes::Turn turn;
  // Only answers of packages without a password are cached.
  bool guarded = false;
  if (!mayWait) {
    if (request.method != "POST") answer = StoredAnswer(mapped);
    if (!answer) return false;
  } else {
    // The one open of the package for this request: the core reads what
    // was opened here.
    std::optional<HeldPackage> held = packages_.Hold(mapped.file.native());
    if (request.method != "POST" && held && !held->passwordRequired) {
      answer = PackageAnswer(mapped, std::move(*held), turn);
    } else {
      // A package that did not open is looked at once more only to tell a
      // missing file from one that is no package.
      const std::optional<FileVersion> version =
          held ? std::optional(held->version) : root_.VersionOf(mapped.file.native());
      answer = AnswerAskingPassword(request, mapped, held ? std::move(held->package) : nullptr,
                                    version, session, response, guarded);
      if (!answer) return true;
    }
  }
  response.status = answer->status;
  std::shared_ptr<const void> owner = answer->body.owner;
  if (turn) {
    owner = std::make_shared<const std::pair<std::shared_ptr<const void>, LargeDecodes::Turn>>(
        std::move(owner), std::move(turn));
  }
  response.SetContent(HttpBody::Shared(std::move(owner), answer->body.bytes), answer->type);
  if (answer->status == 200 && answer->version) {
    SetValidators(response, *answer->version, mapped.document);
  }
  if (answer->retryAfterSeconds != 0) {
    response.SetHeader("Retry-After", std::to_string(answer->retryAfterSeconds));
  }
  // What a password guards is kept by no cache, the browser's disk included.
  if (guarded) response.SetHeader("Cache-Control", "no-store");
  return true;
}

std::shared_ptr<const CachedAnswer> ServeServer::StoredAnswer(const MappedRequest& mapped) {
  // A package the server keeps no descriptor for has no answer made of it
  // lately: a worker opens it once and looks in the cache then.
  if (!packages_.Keeps(mapped.file.native())) return nullptr;
  // The version the mapping's look at the name gave, when the name is the
  // file itself: no second look.
  const std::optional<FileVersion> version =
      mapped.version ? mapped.version : root_.VersionOf(mapped.file.native());
  if (!version) return nullptr;
  return answers_.Find(EntityTag(*version, mapped.document));
}

std::shared_ptr<const CachedAnswer> ServeServer::PackageAnswer(const MappedRequest& mapped,
                                                               HeldPackage held,
                                                               LargeDecodes::Turn& turn) {
  // The key names the file's version: a package replaced on disk is read
  // anew. Only answers of a version that asks no password are stored, so a
  // stored one may be sent without asking.
  const std::string key = EntityTag(held.version, mapped.document);
  return answers_.Get(key, [&](bool& keep) {
    // Only a package that asks no password gets here: nobody is asked.
    const auto memory = std::make_shared<RequestMemory>(memory_);
    SessionRequestPolicy policy(packages_, nullptr, Session{}, mapped.file.string(), nullptr,
                                memory);
    auto answer = AnswerOf(FetchRequestInPlace(RequestOf(mapped, std::move(held.package)), policy),
                           *memory, held.version);
    turn = memory->TakeTurn();
    keep = answer->status == 200 && answer->version.has_value();
    return answer;
  });
}

std::shared_ptr<const CachedAnswer> ServeServer::AnswerOf(
    FetchedInPlace fetched, const RequestMemory& memory,
    const std::optional<FileVersion>& version) const {
  // A body cut where the budget refused its memory is no answer: the
  // refusal is.
  if (const MemoryRefusal refusal = memory.Refusal(); refusal != MemoryRefusal::kNone) {
    return MemoryRefusalAnswer(refusal, memory_->Limits(), memory_->LargestBody());
  }
  auto answer = std::make_shared<CachedAnswer>();
  answer->status = HttpStatusFor(fetched);
  answer->type = FetchedType(fetched);
  answer->body = std::move(fetched.body);
  // A package that does not open beneath the root (gone, not a regular file,
  // or reached only through a way out) is not there for this server.
  if (!version && answer->status == 500) answer->status = 404;
  // What was read came through the descriptor of this version, whatever
  // has taken the file's name since.
  answer->version = version;
  return answer;
}
