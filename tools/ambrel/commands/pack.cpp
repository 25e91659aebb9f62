// `ambrel pack SRC_DIR PACKAGE [--version TEXT] [--start FILE]
// [--password-file FILE] [--encode none|scramble|compress|both] [--strict]
// [-h|--dereference]`: the files under SRC_DIR written as a package, folders
// as sub-storages, each file a content stream encoded as --encode asks, with a
// settings stream. Names a compound file cannot hold are stored under short
// names, and the references of the package's HTML and CSS rewritten to them.
//
// The whole tree is checked before anything is written, and every problem
// found is reported at once. The package is
// written by the storage builder, which writes a temporary file beside
// PACKAGE and moves it into place only at Commit: a failure on the way leaves
// PACKAGE as it was. Files are read and encoded a batch at a time on every
// processor and handed to the builder in the package's order, so the package
// holds the same bytes as one encoded file after file. A file larger than a
// batch is never held whole: it is read, encoded and written into its
// stream a piece at a time, to the same bytes.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "handler/request_dispatch.h"
#include "package/package_writer.h"
#include "platform/file_tree.h"
#include "platform/storage.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/interrupt.h"
#include "tools/ambrel/link_rewrite.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/pack_names.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/password.h"
#include "tools/ambrel/percent.h"
#include "tools/ambrel/progress.h"
#include "tools/ambrel/text.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel pack SRC_DIR PACKAGE [--version TEXT] [--start FILE]\n"
    "                   [--password-file FILE] [--encode none|scramble|compress|both]\n"
    "                   [--strict] [-h|--dereference]\n"
    "\n"
    "Writes the files under SRC_DIR into the package PACKAGE (whose name ends in\n"
    ".amb, .qzv, .wlr, .dbx or .jxp), folders as sub-storages.\n"
    "  --version TEXT        the package's version, a decimal number (default 1.9);\n"
    "                        below 1.4 every stream is scrambled and compressed\n"
    "  --start FILE          the document shown when a URL names none, a file under\n"
    "                        SRC_DIR ('/'-separated; default index.htm or index.html\n"
    "                        when SRC_DIR has one)\n"
    "  --password-file FILE  require the password on the first line of FILE\n"
    "  --encode HOW          how each stream is stored (default compress)\n"
    "  --strict              refuse names that would be stored under a short name\n"
    "  -h, --dereference     follow symbolic links, packing what they lead to\n"
    "A name longer than 31 characters, or one that differs from another of its\n"
    "folder only in letter case (which a compound file does not tell apart), is\n"
    "stored under a short name of its own that keeps its extension, and every\n"
    "reference to it in the package's HTML (href, src, srcset and the other URL\n"
    "attributes, style) and CSS (url(), @import) is rewritten to match. URLs\n"
    "that scripts build are not in the text and cannot be rewritten. Symbolic\n"
    "links are skipped unless -h is given; a link to a folder above it is a loop\n"
    "and is refused. Special files are skipped, with a message. Names with '/',\n"
    "'\\', ':' or '!' are refused. Every problem of the tree is listed at once,\n"
    "and then nothing is written.\n"
    "Streams are compressed and not scrambled by default: scrambling comes first\n"
    "and leaves the coder only noise (HTML packed both is about 1.6 times as\n"
    "large and takes about 1.6 times as long to decode), and it keeps nothing\n"
    "secret, since its key is part of the format. --encode both is there for\n"
    "readers that need scrambled streams; versions below 1.4 always store both.\n";

constexpr std::uint64_t kLargestFile = 0x7FFFFFFF;

void Note(const std::string& message) {
  std::fprintf(stderr, "ambrel pack: %s\n", message.c_str());
}

struct SourceNode {
  fs::path path;
  fs::path relativePath;  // below SRC_DIR
  // When reached through a followed link: the path the file is read from.
  fs::path linkedPath;
  std::u16string name;      // as stored
  std::u16string original;  // as the file system names it
  RenameReason renamed = RenameReason::None;
  std::string relative;  // '/'-separated, for messages
  bool isFolder = false;
  std::uint64_t size = 0;
  std::optional<FileIdentity> identity;  // the file the walk looked at
  std::vector<SourceNode> children;
};

struct Rename {
  std::string from;
  std::string to;
  RenameReason reason;
};

// The child of `folder` that a reference's decoded name means: the one of
// that very name, or else the only one of that name in another letter case.
const SourceNode* ChildNamed(const SourceNode& folder, std::u16string_view name) {
  const SourceNode* folded = nullptr;
  std::size_t foldedCount = 0;
  for (const SourceNode& child : folder.children) {
    if (child.original == name) return &child;
    if (SameElementName(child.original, name)) {
      folded = &child;
      ++foldedCount;
    }
  }
  return foldedCount == 1 ? folded : nullptr;
}

struct Collector {
  fs::path package;  // skipped when met in the tree
  bool strict = false;
  bool dereference = false;
  std::vector<std::string> problems;
  std::vector<std::string> skippedLinks;
  std::size_t files = 0;
  std::uint64_t bytes = 0;

  void Fail(std::string message) { problems.push_back(std::move(message)); }

  bool IsThePackage(const fs::path& path) const {
    std::error_code code;
    return fs::exists(package, code) && fs::equivalent(path, package, code);
  }

  // Whether a followed link to a folder leads back to a folder it is in, so
  // that following it would never end.
  bool IsLoop(const fs::path& target, const std::vector<const SourceNode*>& ancestors,
              const std::string& shown) {
    for (const SourceNode* ancestor : ancestors) {
      std::error_code code;
      if (!fs::equivalent(target, ancestor->path, code)) continue;
      const std::string above = ancestor->relative.empty() ? "the top of the source folder"
                                                           : "'" + ancestor->relative + "'";
      Fail("cannot follow " + shown + ": it leads to " + above +
           ", a folder it is in, and following it would never end");
      return true;
    }
    return false;
  }

  // What the entry is, a link followed when asked to; false when it is
  // skipped or refused.
  bool LookAt(SourceNode& node, const SourceNode& folder, fs::file_status& status,
              const std::vector<const SourceNode*>& ancestors) {
    const std::string shown = "'" + node.relative + "'";
    std::error_code code;
    status = fs::symlink_status(node.path, code);
    if (code) {
      Fail("cannot look at " + shown + ": " + code.message());
      return false;
    }
    if (!folder.linkedPath.empty()) node.linkedPath = folder.linkedPath / node.path.filename();
    if (!fs::is_symlink(status)) return true;
    if (!dereference) {
      skippedLinks.push_back(node.relative);
      return false;
    }
    status = fs::status(node.path, code);
    if (!code) node.linkedPath = fs::canonical(node.path, code);
    if (code) {
      Fail("cannot follow " + shown + ": " + code.message());
      return false;
    }
    return !(fs::is_directory(status) && IsLoop(node.linkedPath, ancestors, shown));
  }

  // Whether the name can be stored, as it is or under a short name.
  bool CheckName(const SourceNode& node, bool storable, bool atRoot) {
    const std::string shown = "'" + node.relative + "'";
    if (!storable) {
      Fail("cannot pack " + shown + ": its name is not UTF-8");
      return false;
    }
    if (IsOnlyTooLong(node.original)) {
      if (strict) Fail("cannot pack " + shown + ": " + PackNameProblem(node.original));
      return !strict;
    }
    if (const std::string why = PackNameProblem(node.original); !why.empty()) {
      Fail("cannot pack " + shown + ": " + why);
      return false;
    }
    if (atRoot && SameElementName(node.original, kSettingsStreamName)) {
      Fail("cannot pack " + shown +
           ": the package's settings stream has that name at the top of the package");
      return false;
    }
    return true;
  }

  void CollectFile(SourceNode& node) {
    const std::string shown = "'" + node.relative + "'";
    const fs::path readFrom = node.linkedPath.empty() ? node.path : node.linkedPath;
    std::error_code code;
    node.size = fs::file_size(readFrom, code);
    if (code) return Fail("cannot read " + shown + ": " + code.message());
    node.identity = IdentityOf(readFrom);
    if (!node.identity) return Fail("cannot look at " + shown);
    if (node.size > kLargestFile) return Fail("cannot pack " + shown + ": it is 2 GB or more");
    ++files;
    bytes += node.size;
  }

  // Every problem of the folder is noted, and the walk goes on, so that one
  // run lists them all.
  void Collect(SourceNode& folder, std::vector<const SourceNode*>& ancestors) {
    ancestors.push_back(&folder);
    std::error_code code;
    fs::directory_iterator entries(folder.path, code);
    if (code) Fail("cannot read the folder '" + DisplayPath(folder.path) + "': " + code.message());
    for (; !code && entries != fs::directory_iterator(); entries.increment(code)) {
      const fs::path path = entries->path();
      SourceNode node;
      node.path = path;
      node.relativePath = folder.relativePath / path.filename();
      const bool storable = ElementNameOf(path.filename(), node.original);
      node.relative =
          (folder.relative.empty() ? "" : folder.relative + "/") + DisplayPath(path.filename());
      const std::string shown = "'" + node.relative + "'";
      fs::file_status status;
      if (!LookAt(node, folder, status, ancestors)) continue;
      if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
        Note("skipping " + shown + ": it is neither a file nor a folder");
        continue;
      }
      if (fs::is_regular_file(status) && IsThePackage(path)) {
        Note("skipping " + shown + ": it is the package being written");
        continue;
      }
      if (!CheckName(node, storable, ancestors.size() == 1)) continue;
      if (fs::is_directory(status)) {
        node.isFolder = true;
        Collect(node, ancestors);
      } else {
        CollectFile(node);
      }
      folder.children.push_back(std::move(node));
    }
    if (code) Fail("cannot read the folder '" + DisplayPath(folder.path) + "': " + code.message());
    ancestors.pop_back();
    NameChildren(folder);
  }

  void NameChildren(SourceNode& folder) {
    std::sort(folder.children.begin(), folder.children.end(),
              [](const SourceNode& a, const SourceNode& b) {
                return ElementNameLess(a.original, b.original);
              });
    if (strict) {
      for (std::size_t i = 1; i < folder.children.size(); ++i) {
        if (SameElementName(folder.children[i - 1].original, folder.children[i].original)) {
          Fail("cannot pack both '" + folder.children[i - 1].relative + "' and '" +
               folder.children[i].relative +
               "': a compound file does not tell names apart by letter case");
        }
      }
    }
    std::vector<std::u16string> names;
    for (const SourceNode& child : folder.children) names.push_back(child.original);
    const std::vector<StoredName> stored = AssignStoredNames(names);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      folder.children[i].name = stored[i].stored;
      folder.children[i].renamed = stored[i].reason;
    }
    std::sort(
        folder.children.begin(), folder.children.end(),
        [](const SourceNode& a, const SourceNode& b) { return ElementNameLess(a.name, b.name); });
  }
};

// What was renamed, paths given as in the tree and as stored.
void ListRenames(const SourceNode& folder, const std::string& storedFolder,
                 std::vector<Rename>& renames) {
  for (const SourceNode& child : folder.children) {
    const std::string stored =
        (storedFolder.empty() ? "" : storedFolder + "/") + Utf8FromText16(child.name.c_str());
    if (child.renamed != RenameReason::None)
      renames.push_back({child.relative, stored, child.renamed});
    if (child.isFolder) ListRenames(child, stored, renames);
  }
}

// A reference of a document in `chain` (the folders from the top down to the
// document's own) rewritten to the stored names, when it leads to a file or
// folder of the tree through a renamed one. Nothing for a reference that
// leads outside the tree or to nothing in it, or that renames leave as it is.
std::optional<std::string> StoredReference(std::string_view url,
                                           std::vector<const SourceNode*> chain) {
  const std::optional<RelativeReference> reference = SplitRelativeReference(url);
  if (!reference) return std::nullopt;
  std::string rewritten;
  const char* copied = url.data();
  bool reachedFile = false;
  for (const std::string_view segment : reference->segments) {
    if (segment.empty() || segment == ".") continue;
    if (reachedFile) return std::nullopt;
    if (segment == "..") {
      if (chain.size() == 1) return std::nullopt;
      chain.pop_back();
      continue;
    }
    const std::optional<std::string> decoded = DecodePercentEscapes(segment);
    if (!decoded) return std::nullopt;
    const SourceNode* child = ChildNamed(*chain.back(), Text16FromUtf8(*decoded));
    if (child == nullptr) return std::nullopt;
    if (child->renamed != RenameReason::None) {
      rewritten.append(copied, segment.data());
      rewritten += Utf8FromText16(child->name.c_str());
      copied = segment.data() + segment.size();
    }
    if (child->isFolder) {
      chain.push_back(child);
    } else {
      reachedFile = true;
    }
  }
  if (rewritten.empty()) return std::nullopt;
  rewritten.append(copied, url.data() + url.size());
  return rewritten;
}

// The start file's stored path ('/'-separated, in the names of the tree),
// found as a reference finds it; empty when the tree has no such file.
std::u16string FindStartFile(const SourceNode& root, std::string_view given) {
  std::string text(given);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const SourceNode* at = &root;
  std::u16string stored;
  std::u16string_view rest;
  const std::u16string wide = Text16FromUtf8(text);
  rest = wide;
  while (!rest.empty()) {
    const std::size_t slash = rest.find(u'/');
    const std::u16string_view name = rest.substr(0, slash);
    rest = slash == std::u16string_view::npos ? std::u16string_view() : rest.substr(slash + 1);
    if (name.empty() || name == u".") continue;
    if (at == nullptr || !at->isFolder) return {};
    const SourceNode* next = ChildNamed(*at, name);
    if (next == nullptr) return {};
    stored += (stored.empty() ? u"" : u"/") + next->name;
    at = next;
  }
  return at != &root && !at->isFolder ? stored : std::u16string();
}

bool ParseEncoding(std::string_view text, StreamEncoding& encoding) {
  if (text == "none") {
    encoding = StreamEncoding::None;
  } else if (text == "scramble") {
    encoding = StreamEncoding::Scramble;
  } else if (text == "compress") {
    encoding = StreamEncoding::Compress;
  } else if (text == "both") {
    encoding = StreamEncoding::Both;
  } else {
    return false;
  }
  return true;
}

// A decimal number: digits, with dots between runs of digits.
bool IsVersionText(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && i > 0 && text[i - 1] == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// A file of the tree and the folders from the top down to its own, whose
// references are rewritten from there.
struct FileToPack {
  const SourceNode* node;
  std::vector<const SourceNode*> chain;
};

// A file read and encoded: its stored bytes (when they are held), or why it
// cannot be packed.
struct EncodedFile {
  std::vector<std::uint8_t> stored;
  std::uint64_t storedSize = 0;
  std::uint64_t readSize = 0;
  std::size_t referencesRewritten = 0;
  std::string problem;
  // What the package's storage gave for a stream written as it was read.
  HRESULT written = S_OK;
};

// Every file of the tree in the order the package is written in (a folder's
// files, then its sub-folders), as the tree is walked.
void ListFilesToPack(std::vector<const SourceNode*>& chain, std::vector<FileToPack>& files) {
  const SourceNode& folder = *chain.back();
  for (const SourceNode& node : folder.children) {
    if (!node.isFolder) files.push_back(FileToPack{&node, chain});
  }
  for (const SourceNode& node : folder.children) {
    if (!node.isFolder) continue;
    chain.push_back(&node);
    ListFilesToPack(chain, files);
    chain.pop_back();
  }
}

// Reads and encodes the files in the order they are written, a batch at a
// time on every processor: files up to the byte budget (one at least, when
// it alone is larger), so that what is held stays bounded. Each file is
// encoded as it would be alone, so the package has the same bytes as if
// they were encoded one after the other.
class FileEncoder {
 public:
  // Every file is read through `source`: no folder on the way swapped for a
  // link since the walk can lead the read outside SRC_DIR. Files reached
  // through a followed link are read from where it leads. References are
  // rewritten when `rewrite` says so; a batch stops early once
  // `interrupted` is set.
  FileEncoder(std::vector<FileToPack> files, FolderBeneath& source, double version,
              StreamEncoding encoding, bool rewrite, const volatile std::sig_atomic_t* interrupted)
      : files_(std::move(files)),
        source_(source),
        version_(version),
        encoding_(encoding),
        rewrite_(rewrite),
        interrupted_(interrupted),
        budget_(BatchByteBudget()) {}

  // Whether the next file in the order of the list is one larger than the
  // budget, which is packed as it is read (StreamNext) rather than held
  // whole (Take). A document whose references are rewritten is held whole
  // whatever its size: rewriting takes the whole text.
  bool NextIsStreamed() const { return IsStreamed(files_[next_]); }

  // The next file in the order of the list, encoded.
  EncodedFile Take() {
    if (next_ == batchEnd_) EncodeBatch();
    return std::move(batch_[next_++ - batchBegin_]);
  }

  // The next file in the order of the list, read a piece at a time and each
  // piece encoded and handed to `stream` as it comes, so that what is held
  // stays a few pieces however large the file is; `advanced` hears of each
  // piece read. The stored bytes are those Take would give. The stream is
  // left open.
  EncodedFile StreamNext(platform::StreamBuilder& stream,
                         const std::function<void(std::uint64_t)>& advanced) {
    // Batches end before a file that is streamed: none is in hand.
    const FileToPack& file = files_[next_++];
    batchBegin_ = batchEnd_ = next_;
    batch_.clear();
    EncodedFile encoded;
    StoredPieces stored(stream, encoded);
    const ContentStreamEncoder::Sink sink = [&stored](std::span<const std::uint8_t> bytes) {
      return stored.Add(bytes);
    };
    ContentStreamEncoder encoder(version_, encoding_);
    if (!encoder.Begin(sink) || !StreamPieces(*file.node, encoder, sink, encoded, advanced)) {
      return encoded;
    }
    if (encoder.Finish(sink)) stored.Flush();
    return encoded;
  }

 private:
  // Pieces of this size are read, and stored bytes handed on in pieces of
  // about this size.
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

  // The stored bytes gathered into pieces for the stream.
  class StoredPieces {
   public:
    StoredPieces(platform::StreamBuilder& stream, EncodedFile& encoded)
        : stream_(stream), encoded_(encoded) {
      held_.reserve(kPieceBytes + kPieceBytes / 8);
    }
    bool Add(std::span<const std::uint8_t> bytes) {
      held_.insert(held_.end(), bytes.begin(), bytes.end());
      return held_.size() < kPieceBytes || Flush();
    }
    bool Flush() {
      if (held_.empty()) return true;
      encoded_.written = stream_.Write(held_.data(), held_.size());
      encoded_.storedSize += held_.size();
      held_.clear();
      return SUCCEEDED(encoded_.written);
    }

   private:
    platform::StreamBuilder& stream_;
    EncodedFile& encoded_;
    std::vector<std::uint8_t> held_;
  };

  bool IsStreamed(const FileToPack& file) const {
    return file.node->size > budget_ && !(rewrite_ && DocumentKindOf(file.node->original));
  }

  // Feeds the file's pieces to the encoder; false, with the problem or the
  // storage's failure in `encoded`, when the stream cannot be finished. The
  // file must be the one the walk looked at, and hold to the end what it held
  // when it opened.
  bool StreamPieces(const SourceNode& node, ContentStreamEncoder& encoder,
                    const ContentStreamEncoder::Sink& sink, EncodedFile& encoded,
                    const std::function<void(std::uint64_t)>& advanced) const {
    bool fed = true;
    const platform::FilePieces consume = [&](std::span<const std::uint8_t> piece) {
      if (*interrupted_) {
        encoded.problem = "interrupted";
        return false;
      }
      encoded.readSize += piece.size();
      if (encoded.readSize > kLargestFile) {
        encoded.problem = "cannot pack '" + node.relative + "': it is 2 GB or more";
        return false;
      }
      fed = encoder.Feed(piece, sink);
      if (fed) advanced(piece.size());
      return fed;
    };
    std::string error;
    const bool read = node.linkedPath.empty()
                          ? source_.ReadFileInPieces(node.relativePath, kPieceBytes, consume, error,
                                                     node.identity)
                          : platform::ReadFileInPieces(node.linkedPath, kPieceBytes, consume, error,
                                                       node.identity);
    if (read) return true;
    if (!error.empty()) encoded.problem = "cannot read '" + node.relative + "': " + error;
    return false;
  }

  void EncodeBatch() {
    batchBegin_ = next_;
    std::uint64_t bytes = 0;
    batchEnd_ = batchBegin_;
    while (batchEnd_ < files_.size() && batchEnd_ - batchBegin_ < kBatchFiles &&
           !IsStreamed(files_[batchEnd_]) &&
           (batchEnd_ == batchBegin_ || bytes + files_[batchEnd_].node->size <= budget_)) {
      bytes += files_[batchEnd_++].node->size;
    }
    batch_.assign(batchEnd_ - batchBegin_, EncodedFile{});
    ForEachInParallel(batch_.size(), 1, [&](std::size_t i) {
      const FileToPack& file = files_[batchBegin_ + i];
      // Nothing may leave a helper thread: a failure is the file's problem.
      try {
        batch_[i] = Encode(file);
      } catch (const std::bad_alloc&) {
        batch_[i] = EncodedFile{};
        batch_[i].problem = "cannot pack '" + file.node->relative + "': out of memory";
      }
    });
  }

  // Run on any thread.
  EncodedFile Encode(const FileToPack& file) const {
    const SourceNode& node = *file.node;
    EncodedFile encoded;
    if (*interrupted_) {
      encoded.problem = "interrupted";
      return encoded;
    }
    std::vector<std::uint8_t> plain;
    std::string error;
    const bool read = node.linkedPath.empty()
                          ? source_.ReadFile(node.relativePath, plain, error, node.identity)
                          : ReadWholeFile(node.linkedPath, plain, error, node.identity);
    if (!read) {
      encoded.problem = "cannot read '" + node.relative + "': " + error;
      return encoded;
    }
    encoded.readSize = plain.size();
    if (rewrite_) encoded.referencesRewritten = RewriteReferencesOf(file, plain);
    if (plain.size() > kLargestFile) {
      encoded.problem = "cannot pack '" + node.relative + "': it is 2 GB or more";
      return encoded;
    }
    encoded.stored = EncodeContentStream(version_, plain, encoding_);
    encoded.storedSize = encoded.stored.size();
    return encoded;
  }

  // How many references of the file were rewritten to stored names.
  static std::size_t RewriteReferencesOf(const FileToPack& file, std::vector<std::uint8_t>& bytes) {
    const std::optional<DocumentKind> kind = DocumentKindOf(file.node->original);
    if (!kind) return 0;
    std::string text(bytes.begin(), bytes.end());
    const std::size_t count = RewriteReferences(
        text, *kind, [&](std::string_view url) { return StoredReference(url, file.chain); });
    if (count != 0) bytes.assign(text.begin(), text.end());
    return count;
  }

  std::vector<FileToPack> files_;
  FolderBeneath& source_;
  double version_;
  StreamEncoding encoding_;
  bool rewrite_;
  const volatile std::sig_atomic_t* interrupted_;
  std::uint64_t budget_;
  std::size_t next_ = 0;
  std::size_t batchBegin_ = 0;
  std::size_t batchEnd_ = 0;
  std::vector<EncodedFile> batch_;
};

class Packer {
 public:
  // Stops at the next file once `interrupted` is set.
  Packer(FileEncoder& encoder, ProgressBar& progress, const volatile std::sig_atomic_t* interrupted)
      : encoder_(encoder), progress_(progress), interrupted_(interrupted) {}

  std::string problem;
  std::uint64_t written = 0;
  std::size_t referencesRewritten = 0;
  std::size_t documentsRewritten = 0;

  // Writes the files of the folder at the end of `chain` as the encoder
  // hands them on (in the order ListFilesToPack lists them), then its
  // sub-folders.
  bool WriteFolder(platform::StorageBuilder& builder, std::vector<const SourceNode*>& chain) {
    static constexpr std::uint8_t kNoBytes = 0;
    const SourceNode& folder = *chain.back();
    for (const SourceNode& node : folder.children) {
      if (node.isFolder) continue;
      if (*interrupted_) return Fail("interrupted");
      progress_.Begin(node.relative);
      if (encoder_.NextIsStreamed()) {
        if (!StreamFile(builder, node)) return false;
        continue;
      }
      const EncodedFile file = encoder_.Take();
      if (!file.problem.empty()) return Fail(file.problem);
      const HRESULT hr = builder.WriteStream(node.name.c_str(),
                                             file.stored.empty() ? &kNoBytes : file.stored.data(),
                                             file.stored.size());
      if (FAILED(hr)) return FailWith(node, hr);
      Count(file);
      progress_.Advance(file.readSize);
    }
    for (const SourceNode& node : folder.children) {
      if (!node.isFolder) continue;
      std::unique_ptr<platform::StorageBuilder> child;
      const HRESULT hr = builder.CreateStorage(node.name.c_str(), child);
      if (FAILED(hr)) return FailWith(node, hr);
      chain.push_back(&node);
      const bool done = WriteFolder(*child, chain);
      chain.pop_back();
      if (!done) return false;
    }
    return true;
  }

 private:
  // A file too large to hold, written into its stream as it is read.
  bool StreamFile(platform::StorageBuilder& builder, const SourceNode& node) {
    std::unique_ptr<platform::StreamBuilder> stream;
    HRESULT hr = builder.CreateStream(node.name.c_str(), stream);
    if (FAILED(hr)) return FailWith(node, hr);
    const EncodedFile file =
        encoder_.StreamNext(*stream, [this](std::uint64_t bytes) { progress_.Advance(bytes); });
    if (!file.problem.empty()) return Fail(file.problem);
    if (FAILED(file.written)) return FailWith(node, file.written);
    hr = stream->Close();
    if (FAILED(hr)) return FailWith(node, hr);
    Count(file);
    return true;
  }

  void Count(const EncodedFile& file) {
    written += file.storedSize;
    referencesRewritten += file.referencesRewritten;
    if (file.referencesRewritten != 0) ++documentsRewritten;
  }

  bool Fail(std::string message) {
    problem = std::move(message);
    return false;
  }

  bool FailWith(const SourceNode& node, HRESULT hr) {
    if (hr == STG_E_FILEALREADYEXISTS) {
      return Fail("cannot pack '" + node.relative +
                  "': another name in its folder is the same to a compound file, which does not "
                  "tell names apart by letter case");
    }
    return Fail("cannot write '" + node.relative + "' into the package: " + StorageErrorText(hr));
  }

  FileEncoder& encoder_;
  ProgressBar& progress_;
  const volatile std::sig_atomic_t* interrupted_;
};

// "-h" asks pack to follow links, as it asks tar; the option table reads it
// as a request for help, so it is given there by its long name.
std::vector<char*> WithDereferenceSpelledOut(int argc, char** argv) {
  static char longName[] = "--dereference";
  std::vector<char*> arguments(argv, argv + argc);
  for (char*& argument : arguments) {
    if (std::string_view(argument) == "--") break;
    if (std::string_view(argument) == "-h") argument = longName;
  }
  return arguments;
}

std::string ProblemsText(const std::vector<std::string>& problems, const std::string& source) {
  if (problems.size() == 1) return problems.front();
  std::string text = "cannot pack '" + source + "': " + std::to_string(problems.size()) +
                     " problems, so nothing was written:";
  for (const std::string& problem : problems) text += "\n  " + problem;
  return text;
}

void PrintRenames(const std::vector<Rename>& renames, std::size_t references,
                  std::size_t documents) {
  if (renames.empty()) return;
  std::printf(
      "stored %zu name%s that a compound file cannot hold under short names, and "
      "rewrote %zu reference%s in %zu document%s to match:\n",
      renames.size(), renames.size() == 1 ? "" : "s", references, references == 1 ? "" : "s",
      documents, documents == 1 ? "" : "s");
  for (const Rename& rename : renames) {
    std::printf("  '%s' as '%s' (%s)\n", rename.from.c_str(), rename.to.c_str(),
                RenameReasonText(rename.reason));
  }
}

// On standard error, as every skipped entry is: the package lacks them.
void NoteSkippedLinks(const std::vector<std::string>& links) {
  if (links.empty()) return;
  Note("skipped " + std::to_string(links.size()) + " symbolic link" +
       (links.size() == 1 ? "" : "s") + ", which are followed only with -h:");
  for (const std::string& link : links) std::fprintf(stderr, "  '%s'\n", link.c_str());
}

}  // namespace

int RunPack(int argc, char** argv) {
  std::vector<const char*> operands;
  std::string versionText = "1.9";
  const char* start = nullptr;
  const char* passwordFile = nullptr;
  StreamEncoding encoding = StreamEncoding::Compress;
  bool encodingGiven = false;
  bool strict = false;
  bool dereference = false;
  const CommandOption table[] = {
      {"--version", "--version needs a version, such as 1.9",
       [&](const char* value) { versionText = value; }},
      {"--start", "--start needs a file", [&](const char* value) { start = value; }},
      {"--password-file", "--password-file needs a file",
       [&](const char* value) { passwordFile = value; }},
      {"--encode", "--encode takes none, scramble, compress or both",
       [&](const char* value) {
         if (!ParseEncoding(value, encoding))
           throw CommandError("--encode takes none, scramble, compress or both");
         encodingGiven = true;
       }},
      {"--strict", nullptr, [&](const char*) { strict = true; }},
      {"--dereference", nullptr, [&](const char*) { dereference = true; }},
  };
  std::vector<char*> arguments = WithDereferenceSpelledOut(argc, argv);
  const std::optional<std::vector<const char*>> given =
      ParseOrShowUsage({.command = "pack", .options = table}, static_cast<int>(arguments.size()),
                       arguments.data(), kUsage);
  if (!given) return 0;
  operands = *given;
  if (operands.size() != 2) {
    throw CommandError(
        "name the source folder and the package to write (see 'ambrel pack --help')");
  }
  if (!IsVersionText(versionText)) {
    throw CommandError("--version takes a decimal number such as 1.9, not '" + versionText + "'");
  }
  const std::u16string version16 = Text16FromUtf8(versionText);
  const double version = PackageVersionNumber(version16);
  if (version < kFirstVersionWithHeader && encodingGiven && encoding != StreamEncoding::Both) {
    throw CommandError(
        "packages of versions below 1.4 scramble and compress every stream; --encode " +
        std::string(encoding == StreamEncoding::None       ? "none"
                    : encoding == StreamEncoding::Scramble ? "scramble"
                                                           : "compress") +
        " needs --version 1.4 or later");
  }
  // Streams of those versions have no header to say how they are stored:
  // the format has them all scrambled and compressed.
  if (version < kFirstVersionWithHeader) encoding = StreamEncoding::Both;

  const fs::path source = PathFromArgument(operands[0]);
  const fs::path package = PathFromArgument(operands[1]);
  const std::string sourceText = DisplayPath(source);
  const std::string packageText = DisplayPath(package);
  std::error_code code;
  if (!fs::is_directory(fs::status(source, code))) {
    throw CommandError("'" + sourceText + "' is not a folder");
  }
  if (!IsPackageName(package.filename().generic_u16string())) {
    throw CommandError(
        "'" + packageText +
        "' is not named as a package: its name must end in .amb, .qzv, .wlr, .dbx or .jxp");
  }
  if (fs::is_directory(fs::status(package, code))) {
    throw CommandError("'" + packageText + "' is a folder");
  }
  const fs::path packageFolder = fs::absolute(package, code).parent_path();
  if (!fs::is_directory(fs::status(packageFolder, code))) {
    throw CommandError("the folder '" + DisplayPath(packageFolder) +
                       "' of the package does not exist");
  }

  SettingsValues settings;
  settings.versionText = version16;
  if (passwordFile != nullptr) {
    std::string password;
    std::string error;
    if (!ReadPasswordFile(PathFromArgument(passwordFile), password, error))
      throw CommandError(error);
    const bool blankAround = password.front() == ' ' || password.front() == '\t' ||
                             password.back() == ' ' || password.back() == '\t';
    if (blankAround) {
      Scrub(password);
      throw CommandError("the password in '" + std::string(passwordFile) +
                         "' begins or ends with a blank, which the password prompt ignores");
    }
    settings.passwordRequired = true;
    settings.password = Text16FromUtf8(password);
    Scrub(password);
  }

  Collector collector;
  collector.package = package;
  collector.strict = strict;
  collector.dereference = dereference;
  SourceNode root;
  root.path = source;
  root.isFolder = true;
  std::vector<const SourceNode*> chain;
  collector.Collect(root, chain);
  if (!collector.problems.empty()) throw CommandError(ProblemsText(collector.problems, sourceText));
  std::vector<Rename> renames;
  ListRenames(root, "", renames);

  if (start != nullptr) {
    settings.startFile = FindStartFile(root, start);
    if (settings.startFile.empty()) {
      throw CommandError("the start file '" + std::string(start) + "' is not a file under '" +
                         sourceText + "'");
    }
  } else {
    for (const char* candidate : {"index.htm", "index.html"}) {
      settings.startFile = FindStartFile(root, candidate);
      if (!settings.startFile.empty()) break;
    }
    if (settings.startFile.empty()) {
      Note(
          "note: no start file (no --start, and no index.htm or index.html at the top), so a "
          "URL that names no document shows an error page");
    }
  }

  ProgressBar progress("packing", collector.bytes);
  // Declared before the builder, whose temporary file goes when the builder
  // does: a signal from here on stops the packing and leaves PACKAGE alone.
  const InterruptCatcher interrupt;
  std::unique_ptr<platform::StorageFileBuilder> builder;
  HRESULT hr = platform::CreateStorageFile(Text16OfPath(package).c_str(), builder);
  if (FAILED(hr)) throw CommandError("cannot write '" + packageText + "': " + StorageErrorText(hr));
  const std::vector<std::uint8_t> settingsStream =
      EncodeSettingsStream(EncodeSettingsValues(settings));
  for (char16_t& c : settings.password) c = 0;
  hr = builder->WriteStream(std::u16string(kSettingsStreamName).c_str(), settingsStream.data(),
                            settingsStream.size());
  if (FAILED(hr)) throw CommandError("cannot write '" + packageText + "': " + StorageErrorText(hr));
  std::string error;
  const std::unique_ptr<FolderBeneath> sourceFolder = FolderBeneath::Open(source, error);
  if (!sourceFolder) throw CommandError("cannot read the folder '" + sourceText + "': " + error);
  chain.push_back(&root);
  std::vector<FileToPack> files;
  ListFilesToPack(chain, files);
  // References are rewritten only when some name is stored under another,
  // so that a tree without such names is packed byte for byte.
  FileEncoder encoder(std::move(files), *sourceFolder, version, encoding, !renames.empty(),
                      interrupt.Flag());
  Packer packer(encoder, progress, interrupt.Flag());
  const bool written = packer.WriteFolder(*builder, chain);
  if (interrupt.Interrupted()) {
    throw CommandError("interrupted; '" + packageText + "' is left as it was",
                       interrupt.ExitStatus());
  }
  if (!written) throw CommandError(packer.problem);
  hr = builder->Commit();
  if (FAILED(hr)) throw CommandError("cannot write '" + packageText + "': " + StorageErrorText(hr));
  builder.reset();
  progress.Finish();

  const std::uint64_t packageSize = fs::file_size(package, code);
  std::printf("packed %zu file%s (%s) from '%s' into '%s' (%s)\n", collector.files,
              collector.files == 1 ? "" : "s", SizeText(collector.bytes).c_str(),
              sourceText.c_str(), packageText.c_str(), SizeText(code ? 0 : packageSize).c_str());
  PrintRenames(renames, packer.referencesRewritten, packer.documentsRewritten);
  NoteSkippedLinks(collector.skippedLinks);
  return 0;
}
