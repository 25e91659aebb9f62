// `ambrel ls PACKAGE`: the settings of a package (never its password), then
// the tree of its sub-storages and streams with, for each stream, its stored
// size, its header flags and its decoded size.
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
    "when its stored code is cut short. Exit status 1 when a stream cannot be\n"
    "read or is damaged.\n";

struct Totals {
  std::size_t streams = 0;
  std::size_t storages = 0;
  std::uint64_t stored = 0;
  std::uint64_t decoded = 0;
  std::size_t unreadable = 0;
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

// A row of the listing, kept in the walk's order; a stream's is read at once
// and decoded with the others of its batch, on any thread.
struct Row {
  enum class Kind { kStream, kStorage, kCaseTwin };
  Kind kind = Kind::kStream;
  std::string name;  // printable
  int depth = 0;
  HRESULT read = S_OK;
  std::vector<std::uint8_t> stored;
  bool settings = false;
  bool whole = false;
  DecodedStream decoded;
};

// Rows read before they are printed; bounds the memory a folder of many
// streams takes.
constexpr std::size_t kRowsAtOnce = 4096;
// Fewer streams than this a thread are not worth starting one for.
constexpr std::size_t kRowsPerThread = 128;

// Decoding is what a listing spends its time on, and each stream decodes on
// its own: the rows are shared out among the processors.
void DecodeRows(double version, std::vector<Row>& rows) {
  ForEachInParallel(rows.size(), kRowsPerThread, [&](std::size_t i) {
    Row& row = rows[i];
    if (row.kind == Row::Kind::kStream && SUCCEEDED(row.read) && !row.settings)
      row.whole = DecodeStoredStream(version, row.stored, row.decoded);
  });
}

void PrintStreamRow(const Row& row, Totals& totals) {
  if (FAILED(row.read)) {
    ++totals.unreadable;
    PrintRow("?", "unreadable: " + StorageErrorText(row.read), "?", row.depth, row.name);
    return;
  }
  const std::string storedText = std::to_string(row.stored.size());
  if (row.settings) {
    PrintRow(storedText, "(settings)", "-", row.depth, row.name);
    return;
  }
  ++totals.streams;
  totals.stored += row.stored.size();
  // A stream whose code ends early is served only as far as it goes.
  if (!row.whole || row.decoded.status == DecodeStatus::kCutShort) {
    ++totals.unreadable;
    PrintRow(storedText, HeaderText(row.decoded), "damaged", row.depth, row.name);
    return;
  }
  totals.decoded += row.decoded.plain.size();
  PrintRow(storedText, HeaderText(row.decoded), std::to_string(row.decoded.plain.size()), row.depth,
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
  }
}

void PrintRows(double version, std::vector<Row>& rows, Totals& totals) {
  DecodeRows(version, rows);
  for (const Row& row : rows) PrintRowOf(row, totals);
  rows.clear();
}

// The row of one element; a sub-storage's is followed by what it holds.
Row RowOf(const WalkedElement& walked) {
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
    row.read = ReadStoredStream(walked.holder, element.name, row.stored);
    row.settings = walked.depth == 0 && SameElementName(element.name, kSettingsStreamName);
  }
  return row;
}

std::string FailureText(const WalkFailure& failure) {
  if (failure.step == WalkFailure::Step::kList) {
    return "cannot list " + (failure.name.empty() ? "the package" : QuotedName(failure.name)) +
           ": " + StorageErrorText(failure.result);
  }
  return "cannot open the sub-storage " + QuotedName(failure.name) + ": " +
         StorageErrorText(failure.result);
}

// Lists the package's tree, each storage followed by what it holds; throws
// when a storage cannot be listed or opened, after the rows before it.
void ListTree(PackageReader& package, Totals& totals) {
  std::vector<Row> rows;
  const std::optional<WalkFailure> failure =
      WalkStorageTree(package.Root(), [&](const WalkedElement& walked) {
        rows.push_back(RowOf(walked));
        const bool descend = rows.back().kind == Row::Kind::kStorage;
        if (rows.size() == kRowsAtOnce) PrintRows(package.Version(), rows, totals);
        return descend;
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
  if (totals.unreadable != 0) {
    std::fflush(stdout);
    throw CommandError(std::to_string(totals.unreadable) + " stream" +
                       (totals.unreadable == 1 ? "" : "s") + " could not be read or decoded");
  }
  return 0;
}
