// `ambrel ls PACKAGE`: the settings of a package (never its password), then
// the tree of its sub-storages and streams with, for each stream, its stored
// size, its header flags and its decoded size.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/text_buffer.h"
#include "tools/ambrel/commands.h"
#include "tools/ambrel/names.h"
#include "tools/ambrel/package_reader.h"
#include "tools/ambrel/parallel.h"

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

// Whether a neighbour of element `i` in the tool's order (which puts names
// that differ only in letter case side by side) has the same name but for
// case.
bool HasCaseTwin(const std::vector<platform::StorageElement>& elements, std::size_t i) {
  return (i > 0 && SameElementName(elements[i - 1].name, elements[i].name)) ||
         (i + 1 < elements.size() && SameElementName(elements[i + 1].name, elements[i].name));
}

// A stream's row: read in the listing's order, decoded on any thread.
struct StreamRow {
  std::size_t element = 0;
  HRESULT read = S_OK;
  std::vector<std::uint8_t> stored;
  bool settings = false;
  bool whole = false;
  DecodedStream decoded;
};

// Streams read before their rows are printed; bounds the memory a folder of
// many streams takes.
constexpr std::size_t kRowsAtOnce = 4096;
// Fewer streams than this a thread are not worth starting one for.
constexpr std::size_t kRowsPerThread = 128;

// Decoding is what a listing spends its time on, and each stream decodes on
// its own: the rows are shared out among the processors.
void DecodeRows(double version, std::vector<StreamRow>& rows) {
  ForEachInParallel(rows.size(), kRowsPerThread, [&](std::size_t i) {
    StreamRow& row = rows[i];
    if (SUCCEEDED(row.read) && !row.settings)
      row.whole = DecodeStoredStream(version, row.stored, row.decoded);
  });
}

void PrintStreamRow(const StreamRow& row, const std::string& name, int depth, Totals& totals) {
  if (FAILED(row.read)) {
    ++totals.unreadable;
    PrintRow("?", "unreadable: " + StorageErrorText(row.read), "?", depth, name);
    return;
  }
  const std::string storedText = std::to_string(row.stored.size());
  if (row.settings) {
    PrintRow(storedText, "(settings)", "-", depth, name);
    return;
  }
  ++totals.streams;
  totals.stored += row.stored.size();
  // A stream whose code ends early is served only as far as it goes.
  if (!row.whole || row.decoded.status == DecodeStatus::kCutShort) {
    ++totals.unreadable;
    PrintRow(storedText, HeaderText(row.decoded), "damaged", depth, name);
    return;
  }
  totals.decoded += row.decoded.plain.size();
  PrintRow(storedText, HeaderText(row.decoded), std::to_string(row.decoded.plain.size()), depth,
           name);
}

void PrintStreamRows(PackageReader& package, const std::vector<platform::StorageElement>& elements,
                     std::vector<StreamRow>& rows, int depth, Totals& totals) {
  DecodeRows(package.Version(), rows);
  for (const StreamRow& row : rows)
    PrintStreamRow(row, PrintableName(elements[row.element].name), depth, totals);
  rows.clear();
}

// Lists `storage` (at `depth` below the root), storages after their streams'
// siblings in name order, each storage followed by what it holds.
bool ListStorage(PackageReader& package, platform::Storage& storage, int depth,
                 const std::string& where, Totals& totals) {
  std::vector<platform::StorageElement> elements;
  if (const HRESULT hr = SortedElements(storage, elements); FAILED(hr)) {
    std::fprintf(stderr, "ambrel ls: cannot list %s: %s\n", where.c_str(),
                 StorageErrorText(hr).c_str());
    return false;
  }
  std::vector<StreamRow> rows;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const platform::StorageElement& element = elements[i];
    const bool twin = HasCaseTwin(elements, i);
    if (!element.isStorage && !twin) {
      StreamRow& row = rows.emplace_back();
      row.element = i;
      row.read = ReadStoredStream(storage, element.name, row.stored);
      row.settings = depth == 0 && SameElementName(element.name, kSettingsStreamName);
      if (rows.size() == kRowsAtOnce) PrintStreamRows(package, elements, rows, depth, totals);
      continue;
    }
    PrintStreamRows(package, elements, rows, depth, totals);
    const std::string name = PrintableName(element.name);
    if (twin) {
      // Opening goes by name without regard to case, so which of the two
      // would be read is not known.
      ++totals.unreadable;
      PrintRow("?", "unreadable: another name differs only in case", "?", depth,
               element.isStorage ? name + "/" : name);
      continue;
    }
    ++totals.storages;
    PrintRow("-", "", "-", depth, name + "/");
    std::unique_ptr<platform::Storage> child;
    const HRESULT hr =
        storage.OpenStorage(element.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, child);
    const std::string childWhere = QuotedName(element.name);
    if (FAILED(hr)) {
      std::fprintf(stderr, "ambrel ls: cannot open the sub-storage %s: %s\n", childWhere.c_str(),
                   StorageErrorText(hr).c_str());
      return false;
    }
    if (!ListStorage(package, *child, depth + 1, childWhere, totals)) return false;
  }
  PrintStreamRows(package, elements, rows, depth, totals);
  return true;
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
  std::vector<const char*> operands;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument.starts_with("-") && argument != "-") {
      std::fprintf(stderr, "ambrel ls: unknown option '%s' (see 'ambrel ls --help')\n", argv[i]);
      return 1;
    }
    operands.push_back(argv[i]);
  }
  if (operands.size() != 1) {
    std::fputs("ambrel ls: name one package (see 'ambrel ls --help')\n", stderr);
    return 1;
  }
  const fs::path path = PathFromArgument(operands[0]);
  std::string error;
  std::unique_ptr<PackageReader> package = PackageReader::Open(path, error);
  if (!package) {
    std::fprintf(stderr, "ambrel ls: cannot open '%s': %s\n", DisplayPath(path).c_str(),
                 error.c_str());
    return 1;
  }
  PrintSettings(path, *package);
  std::printf("\n");
  PrintRow("stored", "header", "decoded", 0, "name");
  Totals totals;
  if (!ListStorage(*package, package->Root(), 0, "the package", totals)) return 1;
  std::printf("\n%zu stream%s, %zu sub-storage%s; %s stored, %s decoded\n", totals.streams,
              totals.streams == 1 ? "" : "s", totals.storages, totals.storages == 1 ? "" : "s",
              SizeText(totals.stored).c_str(), SizeText(totals.decoded).c_str());
  if (totals.unreadable != 0) {
    std::fprintf(stderr, "ambrel ls: %zu stream%s could not be read or decoded\n",
                 totals.unreadable, totals.unreadable == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
