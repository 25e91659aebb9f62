// `ambrel ls PACKAGE`: the settings of a package (never its password), then
// the tree of its sub-storages and streams with, for each stream, its stored
// size, its header flags and its decoded size.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/text_buffer.h"
#include "tools/ambrel/command_error.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/options.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"
#include "tools/ambrel/storage_walker.h"

namespace {

constexpr const char* kUsage =
    "usage: ambrel ls PACKAGE\n"
    "\n"
    "Shows a package's settings (version, start file, whether a password is\n"
    "required) and the tree of its sub-storages and streams: for each stream\n"
    "its stored size in bytes, the header flags that say how it is encoded\n"
    "(scrambled, compressed; packages older than version 1.4 have no header\n"
    "and every stream is both) and its decoded size in bytes, or 'damaged'\n"
    "when its stored code is cut short. A link of the directory that leads to\n"
    "no element is shown as a row of its own, since what lies below it is not\n"
    "listed. Exit status 1 when a stream cannot be read or is damaged, or a\n"
    "link leads to no element.\n";

struct Totals {
  std::size_t streams = 0;
  std::size_t storages = 0;
  std::uint64_t stored = 0;
  std::uint64_t decoded = 0;
  std::size_t unreadable = 0;
  std::size_t lostLinks = 0;
};

std::string HeaderText(const DecodedStream& decoded) {
  if (!decoded.hasHeader) return "(no header: both)";
  if (decoded.scrambled && decoded.compressed) return "scrambled compressed";
  if (decoded.scrambled) return "scrambled";
  if (decoded.compressed) return "compressed";
  return "plain";
}

void PrintRow(const std::string& stored, const std::string& header, const std::string& decoded,
              int depth, const std::string& name) {
  std::printf("%10s  %-20s  %10s  %*s%s\n", stored.c_str(), header.c_str(), decoded.c_str(),
              2 * depth, "", name.c_str());
}

// Whether a neighbour of the element in the tool's order (which puts names
// that differ only in letter case side by side) has the same name but for
// case.
bool HasCaseTwin(const WalkedElement& walked) {
  const auto& elements = walked.siblings;
  const std::size_t i = walked.index;
  return (i > 0 && SameElementName(elements[i - 1].name, elements[i].name)) ||
         (i + 1 < elements.size() && SameElementName(elements[i + 1].name, elements[i].name));
}

// A row of the listing, kept in the walk's order. A small stream's stored
// bytes are read at once and decoded with the others of its batch, on any
// thread; a large one is decoded as it is read, on the walk's thread. Only
// sizes are kept of what a stream decodes to.
struct Row {
  enum class Kind { kStream, kStorage, kCaseTwin, kLostLink };
  Kind kind = Kind::kStream;
  std::string name;  // printable
  int depth = 0;
  HRESULT read = S_OK;
  std::vector<std::uint8_t> stored;
  std::uint64_t storedBytes = 0;
  bool settings = false;
  bool decodedYet = false;
  bool whole = false;
  DecodedStream decoded;
};

// Rows read before they are printed, and the stored bytes they may hold
// together: what a folder of many streams takes stays bounded.
constexpr std::size_t kRowsAtOnce = 4096;
constexpr std::uint64_t kBatchBytes = 32u << 20;
// A stream longer than this is never held: it is decoded as it is read.
constexpr std::uint64_t kHeldStreamBytes = 1u << 20;
// Fewer streams than this a thread are not worth starting one for.
constexpr std::size_t kRowsPerThread = 128;

// Counts the plain bytes of a stream and keeps none of them.
bool CountOnly(std::span<const std::uint8_t>) { return true; }

// Decoding is what a listing spends its time on, and each stream decodes on
// its own: the rows are shared out among the processors.
void DecodeRows(double version, std::vector<Row>& rows) {
  ForEachInParallel(rows.size(), kRowsPerThread, [&](std::size_t i) {
    Row& row = rows[i];
    if (row.kind != Row::Kind::kStream || FAILED(row.read) || row.settings || row.decodedYet)
      return;
    row.whole = DecodeStoredStream(version, row.stored, row.decoded, CountOnly);
    row.stored = {};
  });
}

void PrintStreamRow(const Row& row, Totals& totals) {
  if (FAILED(row.read)) {
    ++totals.unreadable;
    PrintRow("?", "unreadable: " + StorageErrorText(row.read), "?", row.depth, row.name);
    return;
  }
  const std::string storedText = std::to_string(row.storedBytes);
  if (row.settings) {
    PrintRow(storedText, "(settings)", "-", row.depth, row.name);
    return;
  }
  ++totals.streams;
  totals.stored += row.storedBytes;
  // A stream whose code ends early is served only as far as it goes.
  if (!row.whole || row.decoded.status == DecodeStatus::kCutShort) {
    ++totals.unreadable;
    PrintRow(storedText, HeaderText(row.decoded), "damaged", row.depth, row.name);
    return;
  }
  totals.decoded += row.decoded.plainBytes;
  PrintRow(storedText, HeaderText(row.decoded), std::to_string(row.decoded.plainBytes), row.depth,
           row.name);
}

void PrintRowOf(const Row& row, Totals& totals) {
  switch (row.kind) {
    case Row::Kind::kStream:
      PrintStreamRow(row, totals);
      break;
    case Row::Kind::kStorage:
      ++totals.storages;
      PrintRow("-", "", "-", row.depth, row.name);
      break;
    case Row::Kind::kCaseTwin:
      // Opening goes by name without regard to case, so which of the two
      // would be read is not known.
      ++totals.unreadable;
      PrintRow("?", "unreadable: another name differs only in case", "?", row.depth, row.name);
      break;
    case Row::Kind::kLostLink:
      // What hangs below such a link is in the file but in no listing.
      ++totals.lostLinks;
      PrintRow("?", "damaged: not listed", "?", row.depth, row.name);
      break;
  }
}

void PrintRows(double version, std::vector<Row>& rows, Totals& totals) {
  DecodeRows(version, rows);
  for (const Row& row : rows) PrintRowOf(row, totals);
  rows.clear();
}

// The row of one stream: its stored bytes read when they are few, else the
// stream decoded at once as it is read.
void ReadStreamRow(const WalkedElement& walked, double version, Row& row) {
  const platform::StorageElement& element = walked.Element();
  row.settings = walked.depth == 0 && SameElementName(element.name, kSettingsStreamName);
  StreamStart start;
  row.read = ReadStreamStart(walked.holder, element.name, kHeldStreamBytes + 1, start);
  row.storedBytes = start.stored.size();
  if (FAILED(row.read) || start.stored.size() <= kHeldStreamBytes) {
    row.stored = std::move(start.stored);
    return;
  }
  row.decodedYet = true;
  row.read = DecodeStreamInPieces(start, version, false, CountOnly, row.decoded, row.storedBytes);
  row.whole = SUCCEEDED(row.read);
}

// The row of one element; a sub-storage's is followed by what it holds.
Row RowOf(const WalkedElement& walked, double version) {
  const platform::StorageElement& element = walked.Element();
  Row row;
  row.name = PrintableName(element.name);
  row.depth = walked.depth;
  if (HasCaseTwin(walked)) {
    row.kind = Row::Kind::kCaseTwin;
    if (element.isStorage) row.name += "/";
  } else if (element.isStorage) {
    row.kind = Row::Kind::kStorage;
    row.name += "/";
  } else {
    ReadStreamRow(walked, version, row);
  }
  return row;
}

std::string FailureText(const WalkFailure& failure) {
  if (failure.step == WalkFailure::Step::kList) {
    return "cannot list " + (failure.top ? "the package" : QuotedName(failure.name)) + ": " +
           StorageErrorText(failure.result);
  }
  return "cannot open the sub-storage " + QuotedName(failure.name) + ": " +
         StorageErrorText(failure.result);
}

// Lists the package's tree, each storage followed by what it holds; throws
// when a storage cannot be listed or opened, after the rows before it.
void ListTree(PackageReader& package, Totals& totals) {
  std::vector<Row> rows;
  std::uint64_t heldBytes = 0;
  const std::optional<WalkFailure> failure = WalkStorageTree(
      package.Root(),
      [&](const WalkedElement& walked) {
        rows.push_back(RowOf(walked, package.Version()));
        heldBytes += rows.back().stored.size();
        const bool descend = rows.back().kind == Row::Kind::kStorage;
        if (rows.size() >= kRowsAtOnce || heldBytes >= kBatchBytes) {
          PrintRows(package.Version(), rows, totals);
          heldBytes = 0;
        }
        return descend;
      },
      [&](const WalkedLostLinks& lost) {
        for (const platform::LostLink& link : lost.links) {
          Row row;
          row.kind = Row::Kind::kLostLink;
          row.depth = lost.depth;
          row.name = LostLinkText(link);
          rows.push_back(std::move(row));
        }
      });
  PrintRows(package.Version(), rows, totals);
  if (failure) {
    std::fflush(stdout);
    throw CommandError(FailureText(*failure));
  }
}

void PrintSettings(const fs::path& path, const PackageReader& package) {
  std::printf("package   %s\n", DisplayPath(path).c_str());
  const PackageSettings& settings = package.Settings();
  if (!package.SettingsProblem().empty()) {
    std::printf("settings  none: %s (the handler refuses this package)\n",
                package.SettingsProblem().c_str());
    return;
  }
  const std::string version = PrintableName(WideBuffer(settings.versionText).Text());
  const std::string start = PrintableName(WideBuffer(settings.startFile).Text());
  std::printf("version   %s\n", version.empty() ? "(none)" : version.c_str());
  std::printf("start     %s\n", start.empty() ? "(none)" : start.c_str());
  std::printf("password  %s\n", settings.passwordRequired ? "required" : "not required");
}

}  // namespace

int RunLs(int argc, char** argv) {
  const std::optional<std::vector<const char*>> operands =
      ParseOrShowUsage({.command = "ls"}, argc, argv, kUsage);
  if (!operands) return 0;
  if (operands->size() != 1) throw CommandError("name one package (see 'ambrel ls --help')");
  const fs::path path = PathFromArgument(operands->front());
  std::string error;
  std::unique_ptr<PackageReader> package = PackageReader::Open(path, error);
  if (!package) throw CommandError("cannot open '" + DisplayPath(path) + "': " + error);
  PrintSettings(path, *package);
  std::printf("\n");
  PrintRow("stored", "header", "decoded", 0, "name");
  Totals totals;
  ListTree(*package, totals);
  std::printf("\n%zu stream%s, %zu sub-storage%s; %s stored, %s decoded\n", totals.streams,
              totals.streams == 1 ? "" : "s", totals.storages, totals.storages == 1 ? "" : "s",
              SizeText(totals.stored).c_str(), SizeText(totals.decoded).c_str());
  std::vector<std::string> problems;
  if (totals.unreadable != 0) {
    problems.push_back(std::to_string(totals.unreadable) + " stream" +
                       (totals.unreadable == 1 ? "" : "s") + " could not be read or decoded");
  }
  if (totals.lostLinks != 0) {
    problems.push_back(
        std::to_string(totals.lostLinks) +
        (totals.lostLinks == 1 ? " link in the tree leads" : " links in the tree lead") +
        " to no element; what lies below them is not listed");
  }
  if (!problems.empty()) {
    std::fflush(stdout);
    std::string text = problems.front();
    if (problems.size() > 1) text += "; " + problems[1];
    throw CommandError(text);
  }
  if (std::fflush(stdout) != 0) {
    throw CommandError(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return 0;
}
