#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/content_stream.h"
#include "codec/memory_stream.h"
#include "codec/mime_types.h"
#include "package/inner_path.h"
#include "package/package_access.h"
#include "platform/com_ptr.h"
#include "platform/storage.h"
#include "tools/ambrel/fetch.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/password.h"
#include "tools/ambrel/serve/paths.h"
#include "tools/ambrel/serve/query.h"
#include "tools/ambrel/serve/replies.h"
#include "tools/ambrel/serve/server.h"
#include "tools/ambrel/serve/status.h"
#include "tools/ambrel/serve/streamed_body.h"
#include "tools/ambrel/serve/validators.h"
#include "tools/ambrel/text.h"

// What a document's request gets: a plain file from its descriptor, a
// package's answer from the answer cache or through the handler, within the
// memory budget.

namespace fs = std::filesystem;

// The stream being sent, with the package and the storages above it held
// open while it is read.
struct StreamSource {
  ~StreamSource() { TakePackage(); }

  // Closes the stream and the storages above it, from the innermost out,
  // and hands the package on (to the core, which reads it again).
  std::unique_ptr<OpenedPackage> TakePackage() {
    stream.reset();
    while (!storages.empty()) storages.pop_back();
    return std::move(package);
  }

  std::unique_ptr<OpenedPackage> package;
  std::vector<std::unique_ptr<platform::Storage>> storages;
  std::unique_ptr<platform::StorageStream> stream;
  double version = 0.0;
  std::string type;
  std::vector<std::uint8_t> slice;
  ULONG firstBytes = 0;
};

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
std::shared_ptr<const CachedAnswer> MemoryRefusalAnswer(
    MemoryRefusal refusal, const MemoryLimits& limits, std::uint64_t largestBody,
    const std::string& what = "This stream decodes to") {
  auto answer = std::make_shared<CachedAnswer>();
  answer->type = kHtml;
  const std::string budget = "--memory-mb " + std::to_string(limits.totalBytes >> 20);
  if (refusal == MemoryRefusal::kTooLarge) {
    answer->status = 507;
    answer->body = SharedText(
        NoticePage("Too large for this server",
                   what + " more than the server's memory budget lets one answer hold (" +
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
  const std::u16string name =
      Text16FromUtf8(std::string_view(requestPath).substr(requestPath.rfind('/') + 1));
  const char16_t* type = ReportedMimeTypeOfName(name.c_str());
  const std::string text = type == nullptr ? "" : Utf8FromText16(type);
  return text.empty() ? "application/octet-stream" : text;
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

// A stream whose stored bytes fill the first slice is large: it is sent as
// it decodes, a slice at a time, instead of decoded whole first. Most such
// streams decode past the 1 MiB at which a body takes a turn of the large
// decodes anyway; a smaller first slice would send pages down that lane.
constexpr ULONG kFirstSliceBytes = 256 * 1024;
constexpr ULONG kSliceBytes = 64 * 1024;
// The plain bytes waiting in the pipe for the connection, at most.
constexpr std::size_t kPipeBytes = 256 * 1024;
constexpr DWORD kStreamOpenMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Memory charged to a request's account, released when it goes.
class HeldCharge {
 public:
  explicit HeldCharge(std::shared_ptr<RequestMemory> memory) : memory_(std::move(memory)) {}
  ~HeldCharge() {
    if (bytes_ != 0) memory_->Release(bytes_);
  }
  HeldCharge(const HeldCharge&) = delete;
  HeldCharge& operator=(const HeldCharge&) = delete;

  bool GrowTo(std::uint64_t bytes) {
    if (bytes <= bytes_) return true;
    if (!memory_->TryCharge(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  std::shared_ptr<RequestMemory> memory_;
  std::uint64_t bytes_ = 0;
};

// Opens the stream `innerPath` names below `root`; false when any step
// fails (the core then answers with the page that says why).
bool OpenInnerStream(platform::Storage& root, const std::u16string& innerPath,
                     StreamSource& source) {
  const std::vector<std::u16string> names = SplitInnerPath(innerPath);
  if (names.empty()) return false;
  platform::Storage* innermost = nullptr;
  if (FAILED(OpenStoragesAbove(root, names, kStreamOpenMode, source.storages, innermost))) {
    return false;
  }
  const std::u16string& name = names.back();
  // The type the core gives a stream, from its name's extension; a name
  // without one is left to the core.
  const char16_t* type = ReportedMimeTypeOfName(name.c_str());
  if (type == nullptr) return false;
  source.type = Utf8FromText16(type);
  if (source.type.empty()) source.type = "application/octet-stream";
  return SUCCEEDED(innermost->OpenStream(name.c_str(), kStreamOpenMode, source.stream));
}

enum class FirstSlice { kSmall, kLarge, kFailed, kRefused };

// Reads the stream's first slice into `source.slice`, each piece charged
// before it is read: kLarge when it fills the slice, kSmall when the stream
// ends sooner (all its stored bytes are then in hand), kFailed when a read
// fails, kRefused when the budget refuses a piece.
FirstSlice ReadFirstSlice(StreamSource& source, HeldCharge& charge) {
  constexpr ULONG kFirstPieceBytes = 4096;
  try {
    for (ULONG piece = kFirstPieceBytes; source.firstBytes < kFirstSliceBytes;
         piece = std::min(2 * piece, kSliceBytes)) {
      const ULONG count = std::min(piece, kFirstSliceBytes - source.firstBytes);
      if (!charge.GrowTo(source.firstBytes + count)) return FirstSlice::kRefused;
      source.slice.resize(source.firstBytes + count);
      ULONG delivered = 0;
      if (FAILED(source.stream->Read(source.slice.data() + source.firstBytes, count, &delivered))) {
        return FirstSlice::kFailed;
      }
      source.firstBytes += delivered;
      if (delivered < count) return FirstSlice::kSmall;
    }
  } catch (const std::bad_alloc&) {
    return FirstSlice::kRefused;
  }
  return FirstSlice::kLarge;
}

// The plain bytes of a streamed body kept for the cache, while they may fit:
// in a memory stream charged to the request, page by page, like the bodies
// the core decodes. The copies being gathered at once share `pool` (half the
// cache's bound): with many cold large streams at once, a few are gathered
// and the others are only sent, so that their copies never crowd the budget.
class GatheredCopy {
 public:
  GatheredCopy(std::shared_ptr<RequestMemory> memory, std::size_t maxBytes,
               std::atomic<std::uint64_t>& pool)
      : maxBytes_(maxBytes), pool_(pool) {
    try {
      stream_ = platform::ComPtr<MemoryStream>(new MemoryStream(0, 4096, nullptr, memory));
    } catch (const std::bad_alloc&) {
      dropped_ = true;
    }
  }
  ~GatheredCopy() { LeavePool(); }
  GatheredCopy(const GatheredCopy&) = delete;
  GatheredCopy& operator=(const GatheredCopy&) = delete;

  void Add(std::span<const std::uint8_t> piece) {
    if (dropped_) return;
    const std::uint64_t wanted = stream_->Size() + piece.size();
    // Past the cache's bound, the pool's or the budget's, nothing is kept:
    // the body is sent all the same.
    if (wanted > maxBytes_ || !TakeFromPool(wanted) ||
        FAILED(stream_->Write(piece.data(), static_cast<ULONG>(piece.size()), nullptr))) {
      Drop();
    }
  }
  bool Kept() const { return !dropped_; }

  // The copy as a body the cache can keep, charged until its last holder
  // lets it go; the pool has it back.
  SharedBody Share() {
    LeavePool();
    return ShareStream(*stream_.Get());
  }

 private:
  static constexpr std::uint64_t kPoolStep = 1 << 20;

  bool TakeFromPool(std::uint64_t wanted) {
    if (wanted <= taken_) return true;
    const std::uint64_t step = std::max<std::uint64_t>(kPoolStep, wanted - taken_);
    const std::uint64_t bound = maxBytes_ / 2;
    std::uint64_t held = pool_.load();
    do {
      if (held + step > bound) return false;
    } while (!pool_.compare_exchange_weak(held, held + step));
    taken_ += step;
    return true;
  }
  void LeavePool() {
    pool_ -= taken_;
    taken_ = 0;
  }
  void Drop() {
    dropped_ = true;
    stream_ = platform::ComPtr<MemoryStream>();
    LeavePool();
  }

  const std::size_t maxBytes_;
  std::atomic<std::uint64_t>& pool_;
  std::uint64_t taken_ = 0;
  platform::ComPtr<MemoryStream> stream_;
  bool dropped_ = false;
};

// What the core makes of a stream whose stored bytes are all in the first
// slice: decoded as the core decodes a stream (the codec's one decode of a
// whole stream, which a stream cut short also ends as far as it decodes),
// into a body charged to the request, typed by its name. Nothing when the
// body could not be had: the account says whether its memory was refused.
std::optional<FetchedInPlace> DecodedFirstSlice(const StreamSource& source,
                                                const std::shared_ptr<RequestMemory>& memory) {
  try {
    platform::ComPtr<MemoryStream> body(new MemoryStream(0, 4096, nullptr, memory));
    const ContentDecodeResult decoded = DecodeContentStream(
        source.version, std::span(source.slice.data(), source.firstBytes), *body.Get());
    if (decoded.status == DecodeStatus::kOutputFull) return std::nullopt;
    FetchedInPlace fetched;
    fetched.mimeType = source.type;
    fetched.body = ShareStream(*body.Get());
    return fetched;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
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
  // A package whose tables the budget could not hold is answered as a body
  // it could not hold would be, not as a missing or damaged one.
  const TableRefusalWatch tables;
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
      answer = answers_.Find(EntityTag(held->version, mapped.document));
      // A large stream goes out as it decodes, and a small one is answered
      // from its first read; the memory or the turns refusing it leave their
      // page in `answer`, or the cache its body.
      if (!answer && MayStreamBodyTo(request) &&
          StreamLargeBody(mapped, request.method == "HEAD", nullptr, *held, response, answer,
                          turn) &&
          !answer) {
        return true;
      }
      if (!answer) answer = PackageAnswer(mapped, std::move(*held), turn);
    } else {
      // A package that did not open is looked at once more only to tell a
      // missing file from one that is no package.
      const std::optional<FileVersion> version =
          held ? std::optional(held->version) : root_.VersionOf(mapped.file.native());
      answer = AnswerAskingPassword(request, mapped, held ? std::move(held->package) : nullptr,
                                    version, session, response, guarded);
      if (!answer) return true;
    }
    if (tables.Refusal() != MemoryRefusal::kNone && answer->status != 200) {
      answer = MemoryRefusalAnswer(tables.Refusal(), memory_->Limits(), memory_->LargestBody(),
                                   "Reading this package's tables takes");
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

bool ServeServer::FrameShowsHtmlPage(const MappedRequest& mapped, const Session& session) {
  // What the frame's answer will be is told from the package's directory
  // alone: the page's name, its stream and the session's password. A URL
  // that offers a password is a guess, and the core's to answer.
  const std::string& inner = mapped.innerPath;
  if (!mapped.isPackage || (inner.size() > 1 && inner.back() == '/') ||
      !mapped.queryPassword.empty()) {
    return false;
  }
  std::optional<HeldPackage> held = packages_.Hold(mapped.file.native());
  if (!held) return false;
  const std::string packagePath = mapped.file.string();
  // Nobody is asked, and the URL offers nothing: only a password the session
  // gave lets a guarded package through.
  SessionRequestPolicy policy(packages_, &admissions_, session, packagePath, nullptr,
                              std::make_shared<RequestMemory>(memory_));
  try {
    PackageAccess access = CheckPackageAccess(policy, packagePath.c_str(), "",
                                              Text16FromUtf8(inner), std::move(held->package));
    StreamSource source;
    source.package = std::move(access.package);
    platform::Storage* root = source.package ? source.package->Root() : nullptr;
    return root != nullptr && OpenInnerStream(*root, access.innerPath, source) &&
           source.type.starts_with("text/html");
  } catch (const PackageRefusal&) {
    return false;
  }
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

bool ServeServer::StreamLargeBody(const MappedRequest& mapped, bool headOnly, const Session* asker,
                                  HeldPackage& held, HttpResponse& response,
                                  std::shared_ptr<const CachedAnswer>& instead,
                                  LargeDecodes::Turn& turn) {
  // A request that names no stream (the start file, a storage) is left to
  // the core, which answers with the page that says what is missing: for a
  // package open already, the access check below refuses nothing else but
  // a password missing or wrong.
  const std::string& inner = mapped.innerPath;
  if (inner.empty() || inner.back() == '/') return false;
  const std::string packagePath = mapped.file.string();
  const auto memory = std::make_shared<RequestMemory>(memory_);
  auto source = std::make_unique<StreamSource>();
  // Nobody is asked: a package behind a password is let through by the
  // password `asker` gave before, or by the URL's, before any byte goes.
  SessionRequestPolicy policy(packages_, asker != nullptr ? &admissions_ : nullptr,
                              asker != nullptr ? *asker : Session{}, packagePath, nullptr, memory);
  try {
    PackageAccess access = CheckPackageAccess(policy, packagePath.c_str(),
                                              AccessCheckPassword(mapped.queryPassword).Text(),
                                              Text16FromUtf8(inner), std::move(held.package));
    source->package = std::move(access.package);
    source->version = access.version;
    platform::Storage* root = source->package ? source->package->Root() : nullptr;
    if (root == nullptr || !OpenInnerStream(*root, access.innerPath, *source)) {
      held.package = source->TakePackage();
      return false;
    }
  } catch (const PackageRefusal&) {
    // The core opens the package again and answers with the refusal's page
    // (the password form, for one the session has not given).
    return false;
  }
  // What a password guards is neither kept by the cache nor looked up there.
  const std::string key = held.passwordRequired || policy.Guarded()
                              ? std::string()
                              : EntityTag(held.version, mapped.document);
  // What is held while it is sent: the slice being read and the pipe. The
  // first slice is read in growing pieces, charged as they come, so that a
  // small page costs the budget no more than its own bytes.
  auto slices = std::make_shared<HeldCharge>(memory);
  const FirstSlice first = ReadFirstSlice(*source, *slices);
  if (first == FirstSlice::kRefused) {
    instead = MemoryRefusalAnswer(memory->Refusal(), memory_->Limits(), memory_->LargestBody());
    return true;
  }
  if (first == FirstSlice::kFailed) {
    // The core reads it again, and answers with the page that says why.
    held.package = source->TakePackage();
    return false;
  }
  if (first == FirstSlice::kSmall) {
    return AnswerFirstSlice(*source, memory, key, held, instead, turn);
  }
  auto pipe = std::make_shared<BodyPipe>(kPipeBytes);
  const auto answerStreamed = [&] {
    response.status = 200;
    response.SetContent(HttpBody::Streamed(std::make_shared<PipeSender>(pipe)), source->type);
    SetValidators(response, held.version, mapped.document);
  };
  // The headers alone need no decode.
  if (headOnly) {
    answerStreamed();
    return true;
  }
  // Waiting for a turn, and the decode after it, hold no worker that a page
  // could use.
  LeaveWorkerSeat();
  LargeDecodes::Turn decodeTurn = largeDecodes_.EnterUnheld();
  // Another client's decode may have filled the cache while this one waited
  // for its turn: the body is in memory then, with its size.
  if (decodeTurn && !key.empty()) instead = answers_.Find(key);
  if (instead) return true;
  if (!decodeTurn || !slices->GrowTo(kFirstSliceBytes + kPipeBytes)) {
    instead = MemoryRefusalAnswer(decodeTurn ? memory->Refusal() : MemoryRefusal::kBusy,
                                  memory_->Limits(), memory_->LargestBody());
    return true;
  }
  memory->HoldTurn(std::move(decodeTurn));
  answerStreamed();
  response.produce = [this, pipe, memory, source = std::shared_ptr<StreamSource>(std::move(source)),
                      slices, key, version = held.version, document = mapped.document] {
    ProduceStreamedBody(*source, *pipe, memory, key, version, document);
    // The slices, the package and the turn go back as the decode ends.
  };
  return true;
}

bool ServeServer::AnswerFirstSlice(StreamSource& source,
                                   const std::shared_ptr<RequestMemory>& memory,
                                   const std::string& key, const HeldPackage& held,
                                   std::shared_ptr<const CachedAnswer>& instead,
                                   LargeDecodes::Turn& turn) {
  // Its stored bytes are all in hand: the package goes back before the
  // decode, which needs it no more, and the stream is not read again.
  source.TakePackage().reset();
  std::optional<FetchedInPlace> fetched = DecodedFirstSlice(source, memory);
  // A decode that failed for want of memory the budget did not refuse is
  // left to the core, which says so.
  if (!fetched && memory->Refusal() == MemoryRefusal::kNone) return false;
  const auto make = [&] {
    return AnswerOf(fetched ? std::move(*fetched) : FetchedInPlace{}, *memory, held.version);
  };
  // A body that a password guards keeps its turn, if it took one, in its
  // account until it is sent; one the cache may keep hands its turn out.
  if (key.empty()) {
    instead = make();
    return true;
  }
  instead = answers_.Get(key, [&](bool& keep) {
    auto answer = make();
    turn = memory->TakeTurn();
    keep = answer->status == 200 && answer->version.has_value();
    return answer;
  });
  return true;
}

void ServeServer::ProduceStreamedBody(StreamSource& source, BodyPipe& pipe,
                                      const std::shared_ptr<RequestMemory>& memory,
                                      const std::string& key, const FileVersion& version,
                                      const std::string& document) {
  // The turn goes back as the decode ends: a body the cache keeps holds
  // none.
  const LargeDecodes::Turn turn = memory->TakeTurn();
  // With no key (a body a password guards) no copy is gathered.
  std::optional<GatheredCopy> copy;
  if (!key.empty()) copy.emplace(memory, answers_.MaxBytes(), gatheringBytes_);
  const ContentStreamDecoder::PlainSink put = [&](std::span<const std::uint8_t> piece) {
    if (copy) copy->Add(piece);
    return pipe.Put(piece);
  };
  DecodeStatus status = DecodeStatus::kNeedsInput;
  const char* failure = nullptr;
  try {
    ContentStreamDecoder decoder(source.version);
    ULONG delivered = source.firstBytes;
    bool last = delivered < kFirstSliceBytes;
    bool first = true;
    for (;;) {
      status = decoder.Feed({source.slice.data(), delivered}, last, put);
      if (first) largeDecodes_.HoldForTests();
      first = false;
      if (status != DecodeStatus::kNeedsInput) break;
      if (FAILED(source.stream->Read(source.slice.data(), kSliceBytes, &delivered))) {
        failure = "a read failed (damaged sectors, or a disk error)";
        break;
      }
      last = delivered < kSliceBytes;
    }
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  if (failure == nullptr && status == DecodeStatus::kCutShort) failure = "the stream is damaged";
  const bool sent = status != DecodeStatus::kOutputFull;
  pipe.Finish(failure == nullptr && status == DecodeStatus::kComplete);
  if (failure != nullptr) {
    // The client has the bytes sent so far and a connection that ends
    // without the last chunk: it cannot take the body for whole.
    std::fprintf(stderr, "streamed body of %s cut: %s\n", EscapeUrlPath(document).c_str(), failure);
    return;
  }
  if (!sent || status != DecodeStatus::kComplete || !copy || !copy->Kept()) return;
  auto answer = std::make_shared<CachedAnswer>();
  answer->type = source.type;
  answer->version = version;
  answer->body = copy->Share();
  answers_.Keep(key, std::move(answer));
}
