// `ambrel extract PACKAGE DIR [--force] [--password-file FILE]`: every stream
// of a package decoded into a file under DIR, sub-storages as folders (the
// settings stream stays inside: `ambrel ls` shows it).
//
// Nothing is written until the whole package has been checked: every stored
// name must be a possible file name that stays inside DIR, and every target
// must be free (or, with --force, a file to replace). Then each stream is
// decoded into a temporary file beside its target, and only when all of them
// are there are they moved into place; a failure on the way removes the
// temporary files and the folders made for them. A link met under DIR is
// never written through: a folder that is a link is refused, and a file that
// is a link is replaced (with --force), not followed.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/interrupt.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/progress.h"
#include "tools/ambrel/storage_walker.h"
#include "tools/ambrel/text.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel extract PACKAGE DIR [--force] [--raw] [--password-file FILE]\n"
    "\n"
    "Decodes every stream of a package into a file under DIR (made if need be),\n"
    "sub-storages as folders. A stored name that is not a possible file name or\n"
    "would lead out of DIR is refused, and then nothing is written. An existing\n"
    "file is not replaced unless --force is given. A package that requires a\n"
    "password takes it from the first line of FILE, or else asks on the terminal.\n"
    "A file without readable package settings, or a stream that cannot be read\n"
    "or does not decode whole (what 'ls' marks damaged), is refused: every such\n"
    "stream is named and nothing is written, unless --raw asks for the stored\n"
    "bytes as they are; so is a package whose tree has links that lead to no\n"
    "element. Streams are decoded on every processor, no more than 64 MiB of\n"
    "them held at once (a larger one is decoded as it is read); a package larger\n"
    "than the free space of DIR is refused, and a disk that fills on the way\n"
    "stops the extract with nothing left behind.\n";

struct Options {
  const char* package = nullptr;
  const char* dir = nullptr;
  const char* passwordFile = nullptr;
  bool force = false;
  bool raw = false;  // the stored bytes, not decoded
};

// One element of the package and where it goes.
struct PlanNode {
  std::u16string name;
  std::string innerPath;  // for messages, '/'-separated
  fs::path target;
  fs::path relative;  // the target beneath DIR
  bool isStorage = false;
  bool targetExists = false;
  std::vector<PlanNode> children;
};

struct Planner {
  bool force;
  std::string problem;
  std::size_t files = 0;
  // Links of the directory that lead to no element: what lies below them
  // cannot be extracted.
  std::size_t lostLinks = 0;

  bool Fail(std::string message) {
    problem = std::move(message);
    return false;
  }

  // Checks what `target` holds for an element: a folder for a sub-storage
  // (a link is refused), nothing or a file to replace for a stream.
  bool CheckTarget(PlanNode& node) {
    std::error_code code;
    const fs::file_status status = fs::symlink_status(node.target, code);
    const std::string shown = QuotedPath(node.target);
    if (code && status.type() != fs::file_type::not_found) {
      return Fail("cannot look at " + shown + ": " + code.message());
    }
    node.targetExists = status.type() != fs::file_type::not_found;
    if (!node.targetExists) return true;
    if (node.isStorage) {
      if (fs::is_symlink(status))
        return Fail(shown + " is a symbolic link; nothing is written through links");
      if (!fs::is_directory(status)) return Fail(shown + " exists and is not a folder");
      return true;
    }
    if (fs::is_directory(status)) return Fail(shown + " exists and is a folder");
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
      return Fail(shown + " exists and is not a plain file");
    }
    if (!force) return Fail(shown + " exists (use --force to replace it)");
    return true;
  }

  // Checks every element under `root` and plans where it goes, beneath
  // `top`.
  bool Plan(platform::Storage& root, PlanNode& top) {
    // The folder of each depth on the way down to the element visited.
    std::vector<PlanNode*> folders{&top};
    const std::optional<WalkFailure> failure = WalkStorageTree(
        root,
        [&](const WalkedElement& walked) {
          folders.resize(static_cast<std::size_t>(walked.depth) + 1);
          return PlanElement(walked, *folders.back(), folders);
        },
        [&](const WalkedLostLinks& lost) { lostLinks += lost.links.size(); });
    if (!problem.empty()) return false;
    if (!failure) return true;
    if (failure->step == WalkFailure::Step::kList) {
      return Fail("cannot list " +
                  (failure->top ? std::string("the package") : "'" + failure->innerPath + "'") +
                  ": " + StorageErrorText(failure->result));
    }
    return Fail("cannot open '" + failure->innerPath + "': " + StorageErrorText(failure->result));
  }

  // Plans one element into `folder`; true to walk into a sub-storage, whose
  // plan is then the folder of the next depth. Once a problem is found,
  // nothing more is planned.
  bool PlanElement(const WalkedElement& walked, PlanNode& folder, std::vector<PlanNode*>& folders) {
    if (!problem.empty()) return false;
    const platform::StorageElement& element = walked.Element();
    if (walked.depth == 0 && !element.isStorage &&
        SameElementName(element.name, kSettingsStreamName))
      return false;
    const std::string where =
        folder.innerPath.empty() ? "the package" : "'" + folder.innerPath + "'";
    if (const std::string why = ExtractNameProblem(element.name); !why.empty()) {
      return Fail("refusing the stored name " + QuotedName(element.name) + " in " + where + ": " +
                  why);
    }
    if (walked.index > 0 && SameElementName(walked.siblings[walked.index - 1].name, element.name)) {
      return Fail("refusing the stored names " +
                  QuotedName(walked.siblings[walked.index - 1].name) + " and " +
                  QuotedName(element.name) + " in " + where + ": they differ only in letter case");
    }
    PlanNode node;
    node.name = element.name;
    node.isStorage = element.isStorage;
    node.innerPath = walked.InnerPath();
    node.relative = folder.relative / PathComponentOf(element.name);
    node.target = folder.target / PathComponentOf(element.name);
    if (!CheckTarget(node)) return false;
    if (!node.isStorage) ++files;
    folder.children.push_back(std::move(node));
    if (!element.isStorage) return false;
    folders.push_back(&folder.children.back());
    return true;
  }
};

// A decoded stream waiting in its temporary file beside its target.
struct StagedFile {
  std::size_t folder;  // which of the stager's folders holds both
  fs::path temporary;  // a name in that folder
  fs::path target;     // a name in that folder
  bool replace;
};

// What became of one stream.
struct StreamOutcome {
  enum class Kind { kWritten, kDamaged, kFailed, kStopped };
  Kind kind = Kind::kStopped;
  fs::path temporary;
  std::uint64_t plainBytes = 0;
  std::string error;
};

// One stream of the package as it was staged, in the package's order.
struct StreamRecord {
  const PlanNode* node;
  std::size_t folderIndex;
  StreamOutcome outcome;
};

// A stream read whole, waiting for a helper thread to decode it.
struct PendingStream {
  std::shared_ptr<FolderBeneath> folder;  // where its temporary is made
  std::vector<std::uint8_t> stored;
  StreamOutcome* outcome;
};

// At most this many streams wait for the helpers or are in their hands:
// each holds its folder open, and a package of many folders with a small
// stream in each must not run out of descriptors.
constexpr std::size_t kStreamsInHand = 256;

// Gathers plain bytes into writes of a useful size.
class WriteBuffer {
 public:
  explicit WriteBuffer(const FolderBeneath::FileAppend& append) : append_(append) {
    bytes_.reserve(kBytes);
  }
  bool Add(std::span<const std::uint8_t> piece) {
    if (bytes_.size() + piece.size() > kBytes && !Flush()) return false;
    if (piece.size() >= kBytes) return append_(piece);
    bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    return true;
  }
  bool Flush() {
    const bool written = bytes_.empty() || append_(bytes_);
    bytes_.clear();
    return written;
  }

 private:
  static constexpr std::size_t kBytes = 256 * 1024;
  const FolderBeneath::FileAppend& append_;
  std::vector<std::uint8_t> bytes_;
};

// Writes the decoded streams beside their targets, and undoes all of it
// unless told that the work is complete. Everything beneath DIR is made
// through a FolderBeneath, so no folder swapped for a link while this runs
// can lead a write outside DIR. Each folder is opened once, from the one
// above it, and held while its streams are written, so that a file costs a
// single open. Streams are read in the package's order and handed to helper
// threads, one for each processor, that decode each into a temporary file of
// its own, while the stored bytes waiting and in hand stay within a budget;
// a stream too large for that is decoded as it is read.
class Stager {
 public:
  // With `raw`, streams are written as stored, not decoded.
  Stager(const fs::path& dir, double version, bool raw, ProgressBar& progress)
      : dir_(dir),
        version_(version),
        raw_(raw),
        progress_(progress),
        budget_(BatchByteBudget()),
        wholeLimit_(budget_ / 4) {}
  ~Stager() {
    if (!kept_) Undo();
  }
  Stager(const Stager&) = delete;
  Stager& operator=(const Stager&) = delete;

  std::string problem;
  std::uint64_t decodedBytes = 0;
  // The streams that could not be read or decoded whole, by inner path.
  std::vector<std::string> damaged;

  // DIR and the folders above it that do not exist yet, made from the top
  // down; then DIR is held open for everything beneath it.
  bool OpenDir() {
    std::vector<fs::path> missing;
    std::error_code code;
    for (fs::path at = dir_; !at.empty(); at = at.parent_path()) {
      if (fs::exists(fs::symlink_status(at, code))) break;
      missing.push_back(at);
      if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, code)) {
        return Fail("cannot make the folder '" + DisplayPath(*it) +
                    "': " + (code ? code.message() : "something is in the way"));
      }
      createdAbove_.push_back(*it);
    }
    std::string error;
    beneath_ = FolderBeneath::Open(dir_, error);
    if (!beneath_) return Fail("cannot open the folder " + QuotedPath(dir_) + ": " + error);
    return true;
  }

  // Stages every stream; then every temporary made is known, to be moved or
  // removed, and the first failure in the package's order is the one told.
  bool Stage(platform::Storage& root, const PlanNode& top) {
    {
      WorkPool<PendingStream> helpers(budget_, kStreamsInHand, [this](PendingStream& pending) {
        *pending.outcome = Decode(pending);
        if (pending.outcome->kind == StreamOutcome::Kind::kFailed) failed_ = true;
      });
      helpers_ = &helpers;
      StageFolder(root, top, beneath_);
      helpers.Finish();
      helpers_ = nullptr;
    }
    TakeOutcomes();
    return problem.empty();
  }

  // Moves every staged file onto its target, each folder opened once.
  // After the first move nothing is undone any more.
  bool MoveIntoPlace() {
    std::vector<std::size_t> order(staged_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return staged_[a].folder < staged_[b].folder;
    });
    std::unique_ptr<FolderBeneath> folder;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const StagedFile& file = staged_[order[i]];
      const bool newFolder = i == 0 || staged_[order[i - 1]].folder != file.folder;
      std::string error;
      if (newFolder) folder = beneath_->OpenFolder(folders_[file.folder], error);
      if (folder == nullptr ||
          !folder->MoveInto(file.temporary, file.target, file.replace, error)) {
        problem = "cannot move the decoded stream onto '" +
                  DisplayPath(dir_ / folders_[file.folder] / file.target) + "': " + error;
        if (i == 0) return false;
        kept_ = true;
        for (std::size_t j = i; j < order.size(); ++j) RemoveTemporary(staged_[order[j]]);
        return false;
      }
    }
    kept_ = true;
    return true;
  }

  std::size_t Files() const { return staged_.size(); }

  // A flag that, once set, stops the staging at the next stream.
  void StopWhen(const volatile std::sig_atomic_t* flag) { interrupted_ = flag; }

 private:
  bool Fail(std::string message) {
    problem = std::move(message);
    return false;
  }

  bool Interrupted() const { return interrupted_ != nullptr && *interrupted_; }

  // Stages the elements of `folder`, whose target `held` is.
  bool StageFolder(platform::Storage& storage, const PlanNode& folder,
                   const std::shared_ptr<FolderBeneath>& held) {
    const std::size_t index = folders_.size();
    folders_.push_back(folder.relative);
    for (const PlanNode& node : folder.children) {
      if (Interrupted()) return Fail("interrupted");
      if (!node.isStorage) {
        if (!ReadStream(storage, node, held, index)) return false;
        continue;
      }
      const fs::path name = node.relative.filename();
      if (!node.targetExists && !MakeFolder(*held, node)) return false;
      std::string error;
      const std::shared_ptr<FolderBeneath> child = held->OpenFolder(name, error);
      if (!child) {
        return Fail("cannot open the folder '" + DisplayPath(dir_ / node.relative) + "': " + error);
      }
      std::unique_ptr<platform::Storage> inner;
      const HRESULT hr =
          storage.OpenStorage(node.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, inner);
      if (FAILED(hr)) return Fail("cannot open '" + node.innerPath + "': " + StorageErrorText(hr));
      if (!StageFolder(*inner, node, child)) return false;
    }
    return true;
  }

  // Reads a stream whole and hands it to the helpers; a stream too large
  // for that is decoded here as it is read.
  bool ReadStream(platform::Storage& storage, const PlanNode& node,
                  const std::shared_ptr<FolderBeneath>& held, std::size_t folderIndex) {
    if (failed_) return false;
    progress_.Begin(node.innerPath);
    StreamRecord& record = streams_.emplace_back(StreamRecord{&node, folderIndex, {}});
    PendingStream pending{held, {}, &record.outcome};
    StreamStart start;
    if (FAILED(ReadStreamStart(storage, node.name, wholeLimit_ + 1, start))) {
      record.outcome.kind = StreamOutcome::Kind::kDamaged;
      return true;
    }
    if (start.stored.size() > wholeLimit_) {
      record.outcome = DecodeLargeStream(start, node, *held);
      return record.outcome.kind != StreamOutcome::Kind::kFailed;
    }
    pending.stored = std::move(start.stored);
    const std::uint64_t bytes = pending.stored.size();
    helpers_->Add(std::move(pending), bytes);
    progress_.Advance(bytes);
    return true;
  }

  // Takes what became of each stream, in the package's order: every
  // temporary made is staged, so that it is moved or removed, and the first
  // failure is the one told, unless the staging stopped for a reason of its
  // own.
  void TakeOutcomes() {
    bool told = !problem.empty();
    for (const StreamRecord& record : streams_) {
      const StreamOutcome& outcome = record.outcome;
      switch (outcome.kind) {
        case StreamOutcome::Kind::kWritten:
          staged_.push_back(StagedFile{record.folderIndex, outcome.temporary,
                                       record.node->relative.filename(),
                                       record.node->targetExists});
          decodedBytes += outcome.plainBytes;
          break;
        case StreamOutcome::Kind::kDamaged:
          damaged.push_back(record.node->innerPath);
          break;
        case StreamOutcome::Kind::kFailed:
          if (!told) told = !Fail(WriteFailure(*record.node, outcome.error));
          break;
        case StreamOutcome::Kind::kStopped:
          if (!told) told = !Fail("interrupted");
          break;
      }
    }
    streams_.clear();
  }

  // Decodes one stream read whole into a temporary file; run on any thread.
  StreamOutcome Decode(const PendingStream& pending) {
    StreamOutcome outcome;
    if (Interrupted()) return outcome;
    outcome.kind = StreamOutcome::Kind::kDamaged;
    DecodedStream decoded;
    bool outOfMemory = false;
    const bool written = pending.folder->WriteNewFileUnderFreeName(
        [&] { return TemporaryName(); },
        [&](const FolderBeneath::FileAppend& append) {
          if (raw_) {
            decoded.plainBytes = pending.stored.size();
            return append(pending.stored);
          }
          try {
            WriteBuffer buffer(append);
            const bool made = DecodeStoredStream(
                version_, pending.stored, decoded,
                [&](std::span<const std::uint8_t> piece) { return buffer.Add(piece); });
            // What 'ls' marks damaged is never written as if it were whole.
            return made && decoded.status == DecodeStatus::kComplete && buffer.Flush();
          } catch (const std::bad_alloc&) {
            outOfMemory = true;
            return false;
          }
        },
        outcome.temporary, outcome.error);
    if (outOfMemory) outcome.error = "out of memory";
    if (written) {
      outcome.kind = StreamOutcome::Kind::kWritten;
      outcome.plainBytes = decoded.plainBytes;
    } else if (!outcome.error.empty()) {
      outcome.kind = StreamOutcome::Kind::kFailed;
    }
    return outcome;
  }

  // Decodes one stream into a temporary file as it is read, so that no
  // stream is ever held whole. A stream that cannot be read or does not
  // decode whole is damaged and leaves no file.
  StreamOutcome DecodeLargeStream(StreamStart& start, const PlanNode& node, FolderBeneath& held) {
    StreamOutcome outcome;
    DecodedStream decoded;
    std::uint64_t storedBytes = 0;
    HRESULT read = S_OK;
    const bool written = held.WriteNewFileUnderFreeName(
        [&] { return TemporaryName(); },
        [&](const FolderBeneath::FileAppend& append) {
          WriteBuffer buffer(append);
          read = DecodeStreamInPieces(
              start, version_, raw_,
              [&](std::span<const std::uint8_t> piece) { return buffer.Add(piece); }, decoded,
              storedBytes);
          return SUCCEEDED(read) && decoded.status == DecodeStatus::kComplete && buffer.Flush();
        },
        outcome.temporary, outcome.error);
    progress_.Advance(storedBytes);
    if (written) {
      outcome.kind = StreamOutcome::Kind::kWritten;
      outcome.plainBytes = decoded.plainBytes;
    } else {
      outcome.kind =
          outcome.error.empty() ? StreamOutcome::Kind::kDamaged : StreamOutcome::Kind::kFailed;
    }
    return outcome;
  }

  std::string WriteFailure(const PlanNode& node, const std::string& error) const {
    return "cannot write '" + node.innerPath + "' into '" + DisplayPath(dir_) + "': " + error +
           "; nothing was extracted";
  }

  bool MakeFolder(FolderBeneath& parent, const PlanNode& node) {
    std::string error;
    if (!parent.MakeFolder(node.relative.filename(), error)) {
      return Fail("cannot make the folder '" + DisplayPath(dir_ / node.relative) + "': " + error);
    }
    createdBeneath_.push_back(node.relative);
    return true;
  }

  // A name no other run is likely to hold, different for every call from
  // any thread; one that is taken after all is passed by.
  fs::path TemporaryName() {
    char name[48];
    std::snprintf(name, sizeof name, ".ambrel-extract-%08x-%zx", static_cast<unsigned>(runId_),
                  nextTemporary_++);
    return name;
  }

  void RemoveTemporary(const StagedFile& file) {
    beneath_->Remove(folders_[file.folder] / file.temporary);
  }

  void Undo() {
    if (beneath_) {
      for (const StagedFile& file : staged_) RemoveTemporary(file);
      for (auto it = createdBeneath_.rbegin(); it != createdBeneath_.rend(); ++it) {
        beneath_->Remove(*it);
      }
    }
    beneath_.reset();
    std::error_code ignored;
    for (auto it = createdAbove_.rbegin(); it != createdAbove_.rend(); ++it) {
      fs::remove(*it, ignored);
    }
  }

  fs::path dir_;
  double version_;
  bool raw_;
  ProgressBar& progress_;
  std::uint64_t budget_;
  // The largest stream read whole and handed to the helpers.
  std::uint64_t wholeLimit_;
  std::shared_ptr<FolderBeneath> beneath_;
  std::uint32_t runId_ = std::random_device{}();
  std::atomic<std::size_t> nextTemporary_{0};
  WorkPool<PendingStream>* helpers_ = nullptr;
  // Every stream met, in order; a deque, so that the helpers' outcomes stay
  // where they are while more are added.
  std::deque<StreamRecord> streams_;
  // A helper could not write: nothing more is read.
  std::atomic<bool> failed_{false};
  // The folders beneath DIR that hold staged files, by index.
  std::vector<fs::path> folders_;
  std::vector<StagedFile> staged_;
  std::vector<fs::path> createdBeneath_;
  std::vector<fs::path> createdAbove_;
  const volatile std::sig_atomic_t* interrupted_ = nullptr;
  bool kept_ = false;
};

// Every damaged stream, by name (the first few, when there are many), and
// that nothing was written.
std::string DamagedStreamsText(const std::vector<std::string>& damaged) {
  constexpr std::size_t kNamed = 10;
  std::string text = std::to_string(damaged.size()) +
                     (damaged.size() == 1 ? " stream could" : " streams could") +
                     " not be read or decoded, so nothing was extracted:";
  for (std::size_t i = 0; i < damaged.size() && i < kNamed; ++i) {
    text += (i == 0 ? " '" : ", '") + damaged[i] + "'";
  }
  if (damaged.size() > kNamed) text += " and " + std::to_string(damaged.size() - kNamed) + " more";
  return text + " (--raw extracts the stored bytes as they are)";
}

// The free space of the file system that `dir` is made on (the nearest
// folder above it that exists), when it can be told.
std::optional<std::uint64_t> FreeSpaceFor(fs::path dir) {
  std::error_code code;
  while (!fs::exists(dir, code) && dir.has_parent_path() && dir != dir.parent_path())
    dir = dir.parent_path();
  const fs::space_info space = fs::space(dir.empty() ? fs::path(".") : dir, code);
  if (code) return std::nullopt;
  return space.available;
}

// Refuses at once a package whose streams cannot fit: its decoded streams
// take at least about what the package file holds, since its content is
// stored no larger than it is, give or take a header.
void CheckFreeSpace(const fs::path& dir, std::uint64_t packageBytes) {
  const std::optional<std::uint64_t> free = FreeSpaceFor(dir);
  if (!free || *free >= packageBytes) return;
  throw CommandError("not enough free space for '" + DisplayPath(dir) + "': the package holds " +
                     SizeText(packageBytes) + " and only " + SizeText(*free) +
                     " is free there; nothing was extracted");
}

}  // namespace

int RunExtract(int argc, char** argv) {
  Options options;
  const CommandOption table[] = {
      {"--force", nullptr, [&](const char*) { options.force = true; }},
      {"--raw", nullptr, [&](const char*) { options.raw = true; }},
      {"--password-file", "--password-file needs a file",
       [&](const char* value) { options.passwordFile = value; }},
  };
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "extract", .options = table}, argc, argv, kUsage);
  if (!operands) return 0;
  if (operands->size() != 2) {
    throw CommandError(
        "name a package and the folder to extract into (see 'ambrel extract --help')");
  }
  options.package = (*operands)[0];
  options.dir = (*operands)[1];

  const fs::path packagePath = PathFromArgument(options.package);
  const std::string packageText = DisplayPath(packagePath);
  const fs::path dir = PathFromArgument(options.dir);
  std::error_code code;
  const fs::file_status dirStatus = fs::status(dir, code);
  if (fs::exists(dirStatus) && !fs::is_directory(dirStatus)) {
    throw CommandError(QuotedPath(dir) + " exists and is not a folder");
  }

  std::string error;
  std::unique_ptr<PackageReader> package = PackageReader::Open(packagePath, error);
  if (!package) throw CommandError("cannot open '" + packageText + "': " + error);
  if (!package->SettingsProblem().empty() && !options.raw) {
    throw CommandError("'" + packageText + "' is not a package: " + package->SettingsProblem() +
                       " (--raw extracts its stored bytes as they are)");
  }
  if (!ConfirmPackagePassword(package->Settings(), options.passwordFile, packageText, error)) {
    throw CommandError(error);
  }

  Planner planner{options.force, {}, 0};
  PlanNode root;
  root.target = dir;
  root.isStorage = true;
  root.targetExists = fs::exists(dirStatus);
  if (!planner.Plan(package->Root(), root)) throw CommandError(planner.problem);
  if (planner.lostLinks != 0 && !options.raw) {
    throw CommandError(std::to_string(planner.lostLinks) +
                       (planner.lostLinks == 1 ? " link of the package's tree leads"
                                               : " links of the package's tree lead") +
                       " to no element, so what lies below them "
                       "cannot be extracted; nothing was extracted (--raw extracts what is "
                       "listed)");
  }

  const std::uint64_t packageSize = fs::file_size(packagePath, code);
  if (!code) CheckFreeSpace(dir, packageSize);
  ProgressBar progress("extracting", code ? 0 : packageSize);
  // Declared before the stager, so that signals are still caught while it
  // undoes its work.
  const InterruptCatcher interrupt;
  Stager stager(dir, package->Version(), options.raw, progress);
  stager.StopWhen(interrupt.Flag());
  const bool staged = stager.OpenDir() && stager.Stage(package->Root(), root);
  if (interrupt.Interrupted()) {
    throw CommandError("interrupted; '" + DisplayPath(dir) + "' is left as it was",
                       interrupt.ExitStatus());
  }
  if (staged && !stager.damaged.empty()) throw CommandError(DamagedStreamsText(stager.damaged));
  if (!staged || !stager.MoveIntoPlace()) throw CommandError(stager.problem);
  progress.Finish();

  std::printf("extracted %zu file%s (%s) from '%s' into '%s'", stager.Files(),
              stager.Files() == 1 ? "" : "s", SizeText(stager.decodedBytes).c_str(),
              packageText.c_str(), DisplayPath(dir).c_str());
  const std::string start = PrintableName(WideBuffer(package->Settings().startFile).Text());
  if (!start.empty()) std::printf("; its start file is %s", start.c_str());
  std::printf("\n");
  if (!package->SettingsProblem().empty()) {
    std::fprintf(stderr, "ambrel extract: note: '%s' has no readable settings (%s)\n",
                 packageText.c_str(), package->SettingsProblem().c_str());
  }
  return 0;
}
