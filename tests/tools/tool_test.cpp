// The ambrel tool's commands, run as a user runs them: the built tool is
// started as a child process (with no terminal, so that a password prompt
// cannot be answered) and its exit status, output and files are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_writer.h"
#include "platform/resources.h"
#include "tests/support/compound_file_bytes.h"
#include "tests/support/hostile_packages.h"
#include "tests/support/package_settings.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Running the tool

// The build passes its paths as Unix paths; Wine shows the Unix root as Z:.
fs::path BuildPath(std::string_view path) {
#ifdef _WIN32
  if (path.starts_with('/')) return fs::path("Z:" + std::string(path));
#endif
  return fs::path(std::string(path));
}

const fs::path& ToolPath() {
  static const fs::path path = BuildPath(AMBREL_TOOL_PATH);
  return path;
}

fs::path SampleFolder() {
  return BuildPath(__FILE__).parent_path().parent_path().parent_path() / "examples" / "sample";
}

std::string Arg(const fs::path& path) { return path.string(); }

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return {text.begin(), text.end()};
}

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// What a failure message shows of a run.
std::string Shown(const RunResult& result) {
  return "exit " + std::to_string(result.status) + "\nstderr: " + result.err +
         "\nstdout: " + result.out.substr(0, 400);
}

// Bounds a run of the tool is held to; 0 for none.
struct ChildLimits {
  // No file it writes may grow past this: a write beyond fails as on a full
  // disk.
  std::uint64_t fileBytes = 0;
  // The memory it may take; in a build with the address checker, whose
  // shadow memory no address-space limit leaves room for, its resident size.
  std::uint64_t memoryBytes = 0;
  // The processor time it may spend: a run that never ends is stopped.
  std::uint64_t cpuSeconds = 0;
  // The descriptors it may hold open at once.
  std::uint64_t openFiles = 0;
};

#ifndef _WIN32
// Sets `limits` on the process it runs in; false when one cannot be set.
bool ApplyLimits(const ChildLimits& limits) {
  if (limits.fileBytes != 0) {
    const rlimit file{limits.fileBytes, limits.fileBytes};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &file) != 0) return false;
  }
  if (limits.cpuSeconds != 0) {
    const rlimit cpu{limits.cpuSeconds, limits.cpuSeconds};
    if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  }
  if (limits.openFiles != 0) {
    const rlimit files{limits.openFiles, limits.openFiles};
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  if (limits.memoryBytes == 0) return true;
#if defined(__SANITIZE_ADDRESS__)
  const char* given = getenv("ASAN_OPTIONS");
  const std::string options = std::string(given != nullptr ? given : "") +
                              ":hard_rss_limit_mb=" + std::to_string(limits.memoryBytes >> 20);
  return setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
#else
  const rlimit memory{limits.memoryBytes, limits.memoryBytes};
  return setrlimit(RLIMIT_AS, &memory) == 0;
#endif
}

// Starts the tool with `args` in `workDir` in a session of its own (no
// controlling terminal for the password prompt), standard input empty, held
// to `limits`; its process id, or -1.
pid_t SpawnTool(const std::vector<std::string>& args, const fs::path& outPath,
                const fs::path& errPath, const fs::path& workDir, const ChildLimits& limits = {}) {
  std::vector<std::string> argvText{ToolPath().string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(workDir.c_str()) != 0) {
      _exit(127);
    }
    if (!ApplyLimits(limits)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}
#endif

// Runs the tool with `args` in `workDir`, standard input empty, output and
// errors caught in files under `scratch`.
RunResult RunTool(const std::vector<std::string>& args, const fs::path& scratch,
                  const fs::path& workDir, [[maybe_unused]] const ChildLimits& limits = {}) {
  static int runs = 0;
  ++runs;
  const fs::path outPath = scratch / ("run" + std::to_string(runs) + "-out");
  const fs::path errPath = scratch / ("run" + std::to_string(runs) + "-err");
  RunResult result;
#ifdef _WIN32
  const auto quoted = [](const std::string& arg) {
    // The quoting that the C runtime takes apart again.
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') backslashes = backslashes * 2 + 1;
      text.append(backslashes, '\\');
      backslashes = 0;
      text.push_back(c);
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
  };
  std::string command = quoted(ToolPath().string());
  for (const std::string& arg : args) command += " " + quoted(arg);
  std::wstring wideCommand(command.size() + 1, L'\0');
  wideCommand.resize(static_cast<std::size_t>(
      MultiByteToWideChar(CP_UTF8, 0, command.c_str(), -1, wideCommand.data(),
                          static_cast<int>(wideCommand.size())) -
      1));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto create = [&](const fs::path& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE in = create(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = create(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = create(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // No console: the password prompt finds no terminal to ask on.
  const BOOL started =
      CreateProcessW(nullptr, wideCommand.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr,
                     workDir.c_str(), &startup, &process);
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    result.err = "cannot start the tool";
    return result;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.status = static_cast<int>(status);
#else
  const pid_t child = SpawnTool(args, outPath, errPath, workDir, limits);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    result.err = "cannot start the tool";
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  std::error_code ignored;
  fs::remove(outPath, ignored);
  fs::remove(errPath, ignored);
  return result;
}

// ---------------------------------------------------------------------------
// Trees of files

// A tree: relative '/'-separated paths, each a file's bytes, or no value for
// a folder.
using Tree = std::map<std::string, std::optional<std::vector<std::uint8_t>>>;

void WriteTree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [relative, bytes] : tree) {
    const fs::path path = root / fs::path(relative);
    if (!bytes) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
  }
}

Tree ReadTree(const fs::path& root) {
  Tree tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).generic_string();
    if (entry.is_directory()) {
      tree[relative] = std::nullopt;
    } else {
      tree[relative] = ReadBytes(entry.path());
    }
  }
  return tree;
}

// Files and folders of every kind the round trips must keep.
Tree GeneratedTree() {
  return {
      {"index.htm", Bytes("<html><body><a href=\"a/b/c/deep.htm\">deep</a></body></html>")},
      {"empty.txt", std::vector<std::uint8_t>{}},
      {"pattern.bin", PatternBytes(70000, 11)},
      {"a", std::nullopt},
      {"a/one.css", Bytes("body { color: teal; }\n")},
      {"a/b", std::nullopt},
      {"a/b/two.bin", PatternBytes(4000, 12)},
      {"a/b/c", std::nullopt},
      {"a/b/c/deep.htm", Bytes("<p>three folders down</p>")},
      {"a/b/c/empty.bin", std::vector<std::uint8_t>{}},
      {"hollow", std::nullopt},
      {"Mixed Case Name.TXT", Bytes("spaces and capitals")},
      {"x1234567890123456789012345678.9", Bytes("a name of 31 characters")},
  };
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Text output with the line ends that Windows' text mode writes made plain.
std::string Unix(std::string text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    plain.push_back(text[i]);
  }
  return plain;
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class ToolTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunTool(args, scratch, dir.Path()); }

  // Fails unless the run ended with status 1, nothing on standard output and
  // one line on standard error that holds `part`.
  void ExpectRefused(const RunResult& result, std::string_view part) {
    EXPECT_EQ(result.status, 1) << Shown(result);
    EXPECT_TRUE(result.out.empty()) << Shown(result);
    EXPECT_EQ(Lines(result.err).size(), 1u) << Shown(result);
    EXPECT_TRUE(Contains(result.err, part)) << "wanted '" << part << "'\n" << Shown(result);
  }

  // Writes a package with PackageWriter: each stream's plain bytes, encoded
  // as the handler reads them.
  fs::path WritePackage(const std::string& name, const std::vector<std::u16string>& innerPaths,
                        const std::u16string& password = u"") {
    const fs::path path = dir / name;
    PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"index.htm", password));
    for (const std::u16string& inner : innerPaths) {
      EXPECT_EQ(writer.AddStream(inner, Bytes("stream bytes"), StreamEncoding::Both), S_OK);
    }
    EXPECT_EQ(writer.Commit(), S_OK);
    return path;
  }

  void WriteText(const std::string& relative, const std::string& text) {
    dir.WriteFile(relative, Bytes(text));
  }

  // The names in `folder`, to see that nothing else was written there.
  static std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  TempDir scratchDir;
  fs::path scratch = scratchDir.Path();
};

// ---------------------------------------------------------------------------
// Help and bad input

TEST_F(ToolTest, EveryCommandHasHelp) {
  const RunResult all = Run({"--help"});
  EXPECT_EQ(all.status, 0) << Shown(all);
  for (const std::string command : {"ls", "cat", "extract", "pack", "get"}) {
    EXPECT_TRUE(Contains(all.out, "  " + command + " ")) << command << "\n" << all.out;
    const RunResult help = Run({command, "--help"});
    EXPECT_EQ(help.status, 0) << Shown(help);
    EXPECT_TRUE(help.out.starts_with("usage: ambrel " + command)) << Shown(help);
    EXPECT_TRUE(help.err.empty()) << Shown(help);
  }
}

TEST_F(ToolTest, BadInputGivesOneLineAndStatusOne) {
  const fs::path package = WritePackage("book.amb", {u"index.htm"});
  ExpectRefused(Run({"ls"}), "ambrel ls:");
  ExpectRefused(Run({"ls", Arg(package), Arg(package)}), "ambrel ls:");
  ExpectRefused(Run({"ls", "--wide", Arg(package)}), "unknown option");
  ExpectRefused(Run({"ls", Arg(dir / "missing.amb")}), "no such file");
  ExpectRefused(Run({"cat", Arg(package)}), "ambrel cat:");
  ExpectRefused(Run({"cat", Arg(package), "index.htm", "--password-file"}), "--password-file");
  ExpectRefused(Run({"cat", Arg(dir / "missing.amb"), "index.htm"}), "no such file");
  ExpectRefused(Run({"extract", Arg(package)}), "ambrel extract:");
  ExpectRefused(Run({"extract", Arg(package), Arg(dir / "out"), "--overwrite"}), "unknown option");
  ExpectRefused(Run({"pack", Arg(dir.Path())}), "ambrel pack:");
  ExpectRefused(Run({"pack", Arg(dir / "nowhere"), Arg(dir / "x.amb")}), "is not a folder");
  ExpectRefused(Run({"pack", Arg(SampleFolder()), Arg(dir / "x.zip")}), "not named as a package");
  ExpectRefused(Run({"pack", Arg(SampleFolder()), Arg(dir / "x.amb"), "--encode", "zip"}),
                "--encode");
  ExpectRefused(Run({"pack", Arg(SampleFolder()), Arg(dir / "x.amb"), "--version", "new"}),
                "--version");
  ExpectRefused(Run({"frobnicate"}), "unknown command");
  EXPECT_FALSE(fs::exists(dir / "x.amb"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

#ifndef _WIN32
// Arguments no one types on purpose, in every place a command takes one:
// each run ends with one line and status 1, never an abort, and writes
// nothing.
TEST_F(ToolTest, HostileArgumentsGetOneLineFromEveryCommand) {
  const fs::path package = WritePackage("book.amb", {u"index.htm"});
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}});
  WriteText("password", "secret\n");
  ASSERT_EQ(mkfifo((dir / "fifo.amb").c_str(), 0600), 0);
  const std::string bad = "x\xE9\xFF.amb";  // Windows-1252 and a byte no UTF-8 has
  const std::vector<std::vector<std::string>> runs = {
      {"pack", "src", bad},
      {"pack", bad, "new.amb"},
      {"pack", "src", "new.amb", "--start", bad},
      {"pack", "src", "new.amb", "--password-file", bad},
      {"pack", "src", "new.amb", "--version", bad},
      {"pack", "src", "new.amb", "--password-file", "src"},
      {"ls", bad},
      {"ls", "fifo.amb"},
      {"cat", bad, "index.htm"},
      {"cat", "book.amb", bad},
      {"cat", "book.amb", "index.htm", "--password-file", bad},
      {"extract", bad, "out"},
      {"extract", "book.amb", bad},
      {"extract", "fifo.amb", "out"},
      {"get", "ambrel://" + (dir / bad).generic_string() + "/index.htm"},
      {"get", "--out-dir", bad, "ambrel://x.amb/"},
      {"roundtrip", bad},
      {"roundtrip", "src"},
      {"roundtrip", "fifo.amb"},
      {"serve", "--root", bad},
      {bad},
  };
  for (const std::vector<std::string>& args : runs) {
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE(shown);
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 1) << Shown(result);
    EXPECT_EQ(Lines(result.err).size(), 1u) << Shown(result);
    // Quoted escaped, never as the raw bytes a terminal would mangle.
    EXPECT_FALSE(Contains(result.err, "\xE9")) << Shown(result);
  }
  EXPECT_EQ(Entries(dir.Path()),
            (std::vector<std::string>{"book.amb", "fifo.amb", "password", "src"}));
  const RunResult named = Run({"ls", bad});
  EXPECT_TRUE(Contains(named.err, "'x\\xE9\\xFF.amb' is not UTF-8")) << Shown(named);
}
#endif

// ---------------------------------------------------------------------------
// Round trips

TEST_F(ToolTest, TheSamplePacksAndExtractsToTheSameFiles) {
  ASSERT_TRUE(fs::is_directory(SampleFolder())) << SampleFolder();
  const fs::path package = dir / "guide.amb";
  const RunResult pack = Run({"pack", Arg(SampleFolder()), Arg(package)});
  ASSERT_EQ(pack.status, 0) << Shown(pack);
  EXPECT_TRUE(pack.err.empty()) << Shown(pack);

  const RunResult ls = Run({"ls", Arg(package)});
  ASSERT_EQ(ls.status, 0) << Shown(ls);
  EXPECT_TRUE(Contains(Unix(ls.out), "version   1.9\n")) << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "start     index.htm\n")) << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "password  not required\n")) << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "pages/")) << ls.out;
  // Compressed alone by default: scrambling first leaves nothing to compress.
  EXPECT_TRUE(Contains(Unix(ls.out), "compressed")) << ls.out;
  EXPECT_FALSE(Contains(Unix(ls.out), "scrambled")) << ls.out;

  const RunResult extract = Run({"extract", Arg(package), Arg(dir / "out")});
  ASSERT_EQ(extract.status, 0) << Shown(extract);
  const Tree sample = ReadTree(SampleFolder());
  EXPECT_TRUE(sample.contains("pages/zones.htm") && sample.contains("style.css"));
  EXPECT_EQ(ReadTree(dir / "out"), sample);
}

TEST_F(ToolTest, EveryEncodingRoundTripsNestedFoldersAndEmptyFiles) {
  const Tree tree = GeneratedTree();
  WriteTree(dir / "src", tree);
  const std::pair<const char*, const char*> encodings[] = {{"none", "plain"},
                                                           {"scramble", "scrambled "},
                                                           {"compress", "compressed"},
                                                           {"both", "scrambled compressed"}};
  for (const auto& [encoding, header] : encodings) {
    SCOPED_TRACE(encoding);
    const fs::path package = dir / (std::string(encoding) + ".amb");
    const RunResult pack = Run({"pack", Arg(dir / "src"), Arg(package), "--encode", encoding});
    ASSERT_EQ(pack.status, 0) << Shown(pack);
    const RunResult ls = Run({"ls", Arg(package)});
    ASSERT_EQ(ls.status, 0) << Shown(ls);
    for (const std::string& line : Lines(Unix(ls.out))) {
      if (Contains(line, "deep.htm")) {
        EXPECT_TRUE(Contains(line, header)) << line;
      }
    }
    EXPECT_TRUE(Contains(Unix(ls.out), "hollow/")) << ls.out;
    const fs::path out = dir / (std::string("out-") + encoding);
    const RunResult extract = Run({"extract", Arg(package), Arg(out)});
    ASSERT_EQ(extract.status, 0) << Shown(extract);
    EXPECT_EQ(ReadTree(out), tree);
  }
}

TEST_F(ToolTest, OldVersionsStoreEveryStreamBothWays) {
  WriteTree(dir / "src", GeneratedTree());
  ExpectRefused(
      Run({"pack", Arg(dir / "src"), Arg(dir / "old.amb"), "--version", "1.3", "--encode", "none"}),
      "1.4");
  EXPECT_FALSE(fs::exists(dir / "old.amb"));
  const RunResult pack = Run({"pack", Arg(dir / "src"), Arg(dir / "old.amb"), "--version", "1.3"});
  ASSERT_EQ(pack.status, 0) << Shown(pack);
  const RunResult ls = Run({"ls", Arg(dir / "old.amb")});
  EXPECT_TRUE(Contains(Unix(ls.out), "version   1.3\n")) << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "(no header: both)")) << ls.out;
  ASSERT_EQ(Run({"extract", Arg(dir / "old.amb"), Arg(dir / "out")}).status, 0);
  EXPECT_EQ(ReadTree(dir / "out"), GeneratedTree());
}

// Sets the tool's byte budget for the files it works on in parallel for the
// runs started while it lives.
class BatchBudget {
 public:
  explicit BatchBudget(std::uint64_t bytes) { Set(std::to_string(bytes).c_str()); }
  ~BatchBudget() { Set(nullptr); }
  BatchBudget(const BatchBudget&) = delete;
  BatchBudget& operator=(const BatchBudget&) = delete;

 private:
  static void Set(const char* value) {
    constexpr const char* kName = "AMBREL_TEST_BATCH_BYTES";
#ifdef _WIN32
    _putenv_s(kName, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
#endif
  }
};

// Many files in many folders, small ones and ones larger than a batch, so
// that batches end mid-folder and streams take both ways through extract.
Tree ManyFilesTree() {
  Tree tree = GeneratedTree();
  for (int folder = 0; folder < 6; ++folder) {
    const std::string top = "f" + std::to_string(folder);
    const std::string name = folder % 2 == 0 ? top : top + "/deeper";
    tree[top] = std::nullopt;
    tree[name] = std::nullopt;
    for (int i = 0; i < 40; ++i) {
      const unsigned seed = static_cast<unsigned>(folder * 100 + i);
      tree[name + "/page" + std::to_string(i) + ".htm"] =
          i % 13 == 0 ? PatternBytes(20'000 + i, seed) : PatternBytes(100 + i * 37, seed);
    }
  }
  return tree;
}

// Streams are decoded a batch at a time on every processor and files are
// read and encoded so too: whatever the budget, every file comes back whole,
// and the package holds the same bytes as one packed a file at a time.
TEST_F(ToolTest, BatchesOfAnySizePackTheSameBytesAndExtractWholeFiles) {
  const Tree tree = ManyFilesTree();
  WriteTree(dir / "src", tree);
  std::vector<std::uint8_t> serial;
  {
    // One file a batch: one thread, the order of a plain walk.
    const BatchBudget oneFile(1);
    ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "serial.amb")}).status, 0);
    serial = ReadBytes(dir / "serial.amb");
  }
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{8'000}, std::uint64_t{0}}) {
    SCOPED_TRACE(budget);
    std::optional<BatchBudget> set;
    if (budget != 0) set.emplace(budget);
    const fs::path package = dir / ("p" + std::to_string(budget) + ".amb");
    const RunResult pack = Run({"pack", Arg(dir / "src"), Arg(package)});
    ASSERT_EQ(pack.status, 0) << Shown(pack);
    EXPECT_EQ(ReadBytes(package), serial);
    const fs::path out = dir / ("out" + std::to_string(budget));
    const RunResult extract = Run({"extract", Arg(package), Arg(out)});
    ASSERT_EQ(extract.status, 0) << Shown(extract);
    EXPECT_EQ(ReadTree(out), tree);
    const auto files = std::count_if(tree.begin(), tree.end(),
                                     [](const auto& entry) { return entry.second.has_value(); });
    EXPECT_TRUE(Contains(extract.out, "extracted " + std::to_string(files) + " files"))
        << extract.out;
  }
}

// Names stored under short ones have their references rewritten, file by
// file on every processor: the same bytes as file after file.
TEST_F(ToolTest, RewrittenReferencesPackTheSameBytesInParallel) {
  Tree tree = ManyFilesTree();
  const std::string longName = "a-name-far-too-long-for-a-compound-file.htm";
  tree[longName] = Bytes("<p>long</p>");
  tree["links"] = std::nullopt;
  for (int i = 0; i < 30; ++i) {
    tree["links/l" + std::to_string(i) + ".htm"] =
        Bytes("<a href=\"../" + longName + "\">" + std::to_string(i) + "</a>");
  }
  WriteTree(dir / "src", tree);
  std::vector<std::uint8_t> serial;
  {
    const BatchBudget oneFile(1);
    ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "serial.amb")}).status, 0);
    serial = ReadBytes(dir / "serial.amb");
  }
  const RunResult pack = Run({"pack", Arg(dir / "src"), Arg(dir / "parallel.amb")});
  ASSERT_EQ(pack.status, 0) << Shown(pack);
  EXPECT_TRUE(Contains(pack.out, "rewrote 30 references in 30 documents")) << pack.out;
  EXPECT_EQ(ReadBytes(dir / "parallel.amb"), serial);
}

// A file larger than the budget is read, encoded and written a piece at a
// time: under every encoding the package holds the bytes it holds when the
// file is read whole, and the file comes back whole. A document whose
// references are rewritten is held whole, whatever its size.
TEST_F(ToolTest, AFileLargerThanTheBudgetIsPackedAsItIsReadWithTheSameBytes) {
  const std::string longName = "a-name-far-too-long-for-a-compound-file.htm";
  std::string page = "<a href=\"../" + longName + "\">long</a>\n";
  while (page.size() < 300'000) page += "<p>a paragraph of a long page</p>\n";
  const Tree tree = {
      {"a.htm", Bytes("<p>first</p>")}, {"big.bin", PatternBytes((3u << 20) / 2, 31)},
      {"c.txt", Bytes("after")},        {"empty", Bytes("")},
      {longName, Bytes("<p>long</p>")}, {"sub", std::nullopt},
      {"sub/big.htm", Bytes(page)},     {"sub/d.htm", PatternBytes(5000, 32)}};
  WriteTree(dir / "src", tree);
  const std::vector<std::vector<std::string>> ways = {
      {"--encode", "none"}, {"--encode", "scramble"}, {"--encode", "compress"},
      {"--encode", "both"}, {"--version", "1.3"},
  };
  for (const std::vector<std::string>& way : ways) {
    SCOPED_TRACE(way[1]);
    const auto pack = [&](const fs::path& package) {
      std::vector<std::string> args = {"pack", Arg(dir / "src"), Arg(package)};
      args.insert(args.end(), way.begin(), way.end());
      const RunResult run = Run(args);
      EXPECT_EQ(run.status, 0) << Shown(run);
      EXPECT_TRUE(Contains(run.out, "rewrote 1 reference in 1 document")) << run.out;
    };
    const fs::path whole = dir / ("whole-" + way[1] + ".amb");
    pack(whole);
    const fs::path pieces = dir / ("pieces-" + way[1] + ".amb");
    {
      const BatchBudget small(100'000);
      pack(pieces);
    }
    ASSERT_TRUE(ReadBytes(pieces) == ReadBytes(whole));
  }
  const RunResult extract = Run({"extract", Arg(dir / "pieces-both.amb"), Arg(dir / "out")});
  ASSERT_EQ(extract.status, 0) << Shown(extract);
  Tree back = ReadTree(dir / "out");
  EXPECT_EQ(back["big.bin"], tree.at("big.bin"));
  EXPECT_EQ(back["c.txt"], tree.at("c.txt"));
}

TEST_F(ToolTest, TenMegabytesRoundTripWithoutProgressOffATerminal) {
  const Tree tree = {{"big.bin", PatternBytes(10u << 20, 21)}, {"small.txt", Bytes("small")}};
  WriteTree(dir / "src", tree);
  const RunResult pack =
      Run({"pack", Arg(dir / "src"), Arg(dir / "big.amb"), "--start", "small.txt"});
  ASSERT_EQ(pack.status, 0) << Shown(pack);
  // Standard error is a file here: no progress bar.
  EXPECT_TRUE(pack.err.empty()) << Shown(pack);
  const RunResult extract = Run({"extract", Arg(dir / "big.amb"), Arg(dir / "out")});
  ASSERT_EQ(extract.status, 0) << Shown(extract);
  EXPECT_TRUE(extract.err.empty()) << Shown(extract);
  EXPECT_EQ(ReadTree(dir / "out"), tree);
  // A stream too long to hold is listed by decoding on from its first
  // megabyte: the count covers every byte once.
  const RunResult ls = Run({"ls", Arg(dir / "big.amb")});
  ASSERT_EQ(ls.status, 0) << Shown(ls);
  EXPECT_TRUE(Contains(ls.out, std::to_string(10u << 20) + "  big.bin")) << ls.out;
}

TEST_F(ToolTest, APackedPackageIsServedWithTheSameBytes) {
  const Tree tree = GeneratedTree();
  WriteTree(dir / "src", tree);
  const fs::path package = dir / "served.amb";
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(package), "--start", "a/b/c/deep.htm"}).status, 0);
  for (const auto& [relative, bytes] : tree) {
    if (!bytes) continue;
    SCOPED_TRACE(relative);
    const std::string url = "ambrel://" + package.generic_string() + "/" + relative;
    const RunResult get = Run({"get", url});
    EXPECT_EQ(get.status, 0) << Shown(get);
    EXPECT_EQ(Bytes(get.out), *bytes);
    const RunResult cat = Run({"cat", Arg(package), relative});
    EXPECT_EQ(cat.status, 0) << Shown(cat);
    EXPECT_EQ(Bytes(cat.out), *bytes);
  }
  // Without an inner path the start file is served.
  const RunResult start = Run({"get", "ambrel://" + package.generic_string()});
  EXPECT_EQ(start.status, 0) << Shown(start);
  EXPECT_EQ(Bytes(start.out), *tree.at("a/b/c/deep.htm"));
  // The handler finds names in any letter case; so does cat, through it.
  const RunResult upper = Run({"cat", Arg(package), "A/B/C/DEEP.HTM"});
  EXPECT_EQ(Bytes(upper.out), *tree.at("a/b/c/deep.htm"));
}

#ifndef _WIN32

// Natively the ANSI code page is UTF-8: packages, folders, streams and plain
// files named in any script are found, raw or escaped as a browser sends them.
TEST_F(ToolTest, NamesInEveryScriptAreFoundThroughGet) {
  const std::string names[] = {"caf\xC3\xA9", "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0",
                               "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", "two words"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string inner = name + "/" + name + ".htm";
    const std::vector<std::uint8_t> page = Bytes("<p>" + name + "</p>");
    WriteTree(dir / "src", {{inner, page}});
    const fs::path package = dir / (name + ".amb");
    ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(package), "--start", inner}).status, 0);
    fs::remove_all(dir / "src");
    const fs::path plain = dir / (name + ".txt");
    WriteText(plain.filename().string(), "plain " + name);

    const std::string streamUrl = "ambrel://" + package.generic_string() + "/" + inner;
    const std::string plainUrl = "ambrel://" + plain.generic_string();
    for (const std::string& url : {streamUrl, BrowserSpelling(streamUrl)}) {
      const RunResult get = Run({"get", url});
      EXPECT_EQ(get.status, 0) << url << "\n" << Shown(get);
      EXPECT_EQ(Bytes(get.out), page) << url;
    }
    for (const std::string& url : {plainUrl, BrowserSpelling(plainUrl)}) {
      const RunResult get = Run({"get", url});
      EXPECT_EQ(get.status, 0) << url << "\n" << Shown(get);
      EXPECT_EQ(get.out, "plain " + name) << url;
    }
    const RunResult cat = Run({"cat", Arg(package), inner});
    EXPECT_EQ(Bytes(cat.out), page) << Shown(cat);
    EXPECT_TRUE(Contains(Unix(Run({"ls", Arg(package)}).out), name + ".htm"));
  }
}

TEST_F(ToolTest, AUtf8PasswordIsTakenFromTheQuery) {
  WriteTree(dir / "src", {{"index.htm", Bytes("behind the lock")}});
  const std::string password = "p\xC3\xA4ss \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE9\x8D\xB5";
  WriteText("password", password + "\n");
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "locked.amb"), "--password-file", "password"})
                .status,
            0);
  const std::string url = "ambrel://" + (dir / "locked.amb").generic_string() + "/index.htm";
  for (const std::string& query :
       {"?ambpswd=" + BrowserSpelling(password), "?ambpswd=" + password}) {
    const RunResult get = Run({"get", url + query});
    EXPECT_EQ(get.status, 0) << Shown(get);
    EXPECT_EQ(get.out, "behind the lock") << query;
  }
  // The same letters in another code page are another password.
  const RunResult wrong = Run({"get", url + "?ambpswd=p%E4ss"});
  EXPECT_NE(wrong.out, "behind the lock");
  const RunResult cat =
      Run({"cat", Arg(dir / "locked.amb"), "index.htm", "--password-file", "password"});
  EXPECT_EQ(cat.out, "behind the lock") << Shown(cat);
}
#endif

// ---------------------------------------------------------------------------
// pack's refusals

TEST_F(ToolTest, PackRefusesNamesACompoundFileCannotHold) {
  WriteTree(dir / "long",
            {{"index.htm", Bytes("x")}, {"pages/a-name-of-thirty-two-characters2", Bytes("x")}});
  ExpectRefused(Run({"pack", Arg(dir / "long"), Arg(dir / "long.amb"), "--strict"}),
                "'pages/a-name-of-thirty-two-characters2'");
  WriteTree(dir / "bang", {{"what!.htm", Bytes("x")}});
  ExpectRefused(Run({"pack", Arg(dir / "bang"), Arg(dir / "bang.amb")}), "'what!.htm'");
  WriteTree(dir / "settings", {{"_SETTINGS", Bytes("x")}});
  ExpectRefused(Run({"pack", Arg(dir / "settings"), Arg(dir / "settings.amb")}), "'_SETTINGS'");
#ifndef _WIN32
  WriteTree(dir / "colon", {{"a:b.htm", Bytes("x")}});
  ExpectRefused(Run({"pack", Arg(dir / "colon"), Arg(dir / "colon.amb")}), "'a:b.htm'");
  WriteTree(dir / "backslash", {{"a\\b.htm", Bytes("x")}});
  ExpectRefused(Run({"pack", Arg(dir / "backslash"), Arg(dir / "backslash.amb")}), "a\\b.htm");
  WriteTree(dir / "cases", {{"Page.htm", Bytes("x")}, {"page.htm", Bytes("y")}});
  ExpectRefused(Run({"pack", Arg(dir / "cases"), Arg(dir / "cases.amb"), "--strict"}),
                "letter case");
#endif
  for (const char* package :
       {"long.amb", "bang.amb", "settings.amb", "colon.amb", "backslash.amb", "cases.amb"}) {
    EXPECT_FALSE(fs::exists(dir / package)) << package;
  }
  // Nor is a temporary file left behind.
  for (const std::string& name : Entries(dir.Path())) {
    EXPECT_FALSE(name.starts_with(".ambrel")) << name;
  }
}

TEST_F(ToolTest, PackLeavesAnExistingPackageAsItWasWhenItFails) {
  WriteTree(dir / "src", {{"index.htm", Bytes("first")}});
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "book.amb")}).status, 0);
  const std::vector<std::uint8_t> before = ReadBytes(dir / "book.amb");
  WriteTree(dir / "src", {{"a-name-that-is-far-too-long-for-a-compound-file.htm", Bytes("x")}});
  ExpectRefused(Run({"pack", Arg(dir / "src"), Arg(dir / "book.amb"), "--strict"}), "far-too-long");
  EXPECT_EQ(ReadBytes(dir / "book.amb"), before);
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"book.amb", "src"}));
}

TEST_F(ToolTest, TheStartFileMustBeAFileOfTheSource) {
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}, {"pages/p.htm", Bytes("p")}});
  ExpectRefused(Run({"pack", Arg(dir / "src"), Arg(dir / "s.amb"), "--start", "nothere.htm"}),
                "'nothere.htm'");
  ExpectRefused(Run({"pack", Arg(dir / "src"), Arg(dir / "s.amb"), "--start", "pages"}), "'pages'");
  EXPECT_FALSE(fs::exists(dir / "s.amb"));
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "s.amb"), "--start", "Pages/P.htm"}).status,
            0);
  EXPECT_TRUE(Contains(Unix(Run({"ls", Arg(dir / "s.amb")}).out), "start     pages/p.htm\n"));
  // Without --start, index.htm is the start file.
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "i.amb")}).status, 0);
  EXPECT_TRUE(Contains(Unix(Run({"ls", Arg(dir / "i.amb")}).out), "start     index.htm\n"));
}

TEST_F(ToolTest, PackNeverTakesThePasswordOnTheCommandLine) {
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}});
  ExpectRefused(Run({"pack", Arg(dir / "src"), Arg(dir / "p.amb"), "--password", "secret"}),
                "--password-file");
  ExpectRefused(Run({"pack", Arg(dir / "src"), Arg(dir / "p.amb"), "--password=secret"}),
                "--password-file");
  WriteText("empty-password", "\n");
  ExpectRefused(
      Run({"pack", Arg(dir / "src"), Arg(dir / "p.amb"), "--password-file", "empty-password"}),
      "empty");
  EXPECT_FALSE(fs::exists(dir / "p.amb"));
}

TEST_F(ToolTest, PackSkipsThePackageItWritesInsideItsSource) {
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}});
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "src" / "self.amb")}).status, 0);
  const RunResult again = Run({"pack", Arg(dir / "src"), Arg(dir / "src" / "self.amb")});
  ASSERT_EQ(again.status, 0) << Shown(again);
  EXPECT_TRUE(Contains(again.err, "'self.amb'")) << Shown(again);
  EXPECT_FALSE(Contains(Unix(Run({"ls", Arg(dir / "src" / "self.amb")}).out), "  self.amb\n"));
}

#ifndef _WIN32
TEST_F(ToolTest, PackDoesNotFollowSymbolicLinks) {
  WriteTree(dir / "outside", {{"secret.txt", Bytes("not for the package")}});
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}});
  fs::create_symlink(dir / "outside" / "secret.txt", dir / "src" / "link.txt");
  fs::create_directory_symlink(dir / "outside", dir / "src" / "linked");
  const RunResult pack = Run({"pack", Arg(dir / "src"), Arg(dir / "l.amb")});
  ASSERT_EQ(pack.status, 0) << Shown(pack);
  EXPECT_TRUE(Contains(pack.err, "'link.txt'")) << Shown(pack);
  EXPECT_TRUE(Contains(pack.err, "'linked'")) << Shown(pack);
  ASSERT_EQ(Run({"extract", Arg(dir / "l.amb"), Arg(dir / "out")}).status, 0);
  EXPECT_EQ(ReadTree(dir / "out"), (Tree{{"index.htm", Bytes("i")}}));
}
#endif

#ifndef _WIN32
// Whether a temporary of the tool (".ambrel-...") is anywhere under `folder`.
bool HoldsTemporary(const fs::path& folder) {
  std::error_code code;
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end;
       it.increment(code)) {
    if (it->path().filename().string().starts_with(".ambrel-")) return true;
  }
  return false;
}

// Starts the tool, sends `signal` as soon as its temporary shows under
// `watched`, and returns its exit status (-1 when it ended by the signal
// itself or no temporary showed).
int StatusWhenSignalled(const std::vector<std::string>& args, const fs::path& workDir,
                        const fs::path& scratch, const fs::path& watched, int signal) {
  const pid_t child =
      SpawnTool(args, scratch / "signalled-out", scratch / "signalled-err", workDir);
  if (child < 0) return -1;
  bool seen = false;
  for (int waited = 0; !seen && waited < 60000; waited += 2) {
    seen = HoldsTemporary(watched);
    if (!seen) usleep(2000);
  }
  if (seen) kill(child, signal);
  int status = 0;
  waitpid(child, &status, 0);
  return seen && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ToolTest, ASignalStopsPackAndExtractAndLeavesTheTargetAsItWas) {
  Tree tree;
  for (int i = 0; i < 24; ++i) {
    tree["f" + std::to_string(i) + ".bin"] = PatternBytes(2'000'000, static_cast<unsigned>(i));
  }
  WriteTree(dir / "src", tree);
  ASSERT_EQ(Run({"pack", "src", "big.amb", "--encode", "none"}).status, 0);
  WriteText("target.amb", "an older package");
  WriteTree(dir / "existing", {{"keep.txt", Bytes("kept")}});

  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(
        StatusWhenSignalled({"pack", "src", "target.amb"}, dir.Path(), scratch, dir.Path(), signal),
        128 + signal);
    EXPECT_EQ(ReadText(dir / "target.amb"), "an older package");
    EXPECT_FALSE(HoldsTemporary(dir.Path()));

    EXPECT_EQ(StatusWhenSignalled({"extract", "big.amb", "fresh"}, dir.Path(), scratch,
                                  dir / "fresh", signal),
              128 + signal);
    EXPECT_FALSE(fs::exists(dir / "fresh"));
    EXPECT_EQ(StatusWhenSignalled({"extract", "big.amb", "existing"}, dir.Path(), scratch,
                                  dir / "existing", signal),
              128 + signal);
    EXPECT_EQ(ReadTree(dir / "existing"), (Tree{{"keep.txt", Bytes("kept")}}));
  }
}
#endif

// ---------------------------------------------------------------------------
// extract's refusals

TEST_F(ToolTest, ExtractRefusesNamesThatLeaveTheFolder) {
  for (const std::u16string inner : {u"..", u".", u"../escaped.txt", u"ok/../../escaped.txt"}) {
    const std::string shown(inner.begin(), inner.end());
    SCOPED_TRACE(shown);
    const fs::path package = WritePackage("dots.amb", {u"index.htm", inner});
    const RunResult extract = Run({"extract", Arg(package), Arg(dir / "deep" / "out")});
    ExpectRefused(extract, inner == u"." ? "'.'" : "'..'");
    EXPECT_FALSE(fs::exists(dir / "deep")) << "nothing is written";
    EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
    fs::remove(package);
  }
}

TEST_F(ToolTest, ExtractRefusesControlCharacters) {
  const fs::path package = WritePackage("ctl.amb", {u"index.htm",
                                                    u"pages/bad\x01"
                                                    u"name.htm"});
  const RunResult extract = Run({"extract", Arg(package), Arg(dir / "out")});
  ExpectRefused(extract, "'bad\\x01name.htm'");
  EXPECT_TRUE(Contains(extract.err, "control character")) << Shown(extract);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

#ifdef _WIN32
TEST_F(ToolTest, ExtractRefusesNamesWindowsCannotHold) {
  for (const std::u16string name : {u"a*b.htm", u"what?.htm", u"CON.txt", u"trailing."}) {
    const fs::path package = WritePackage("win.amb", {u"index.htm", name});
    ExpectRefused(Run({"extract", Arg(package), Arg(dir / "out")}),
                  "'" + std::string(name.begin(), name.end()) + "'");
    EXPECT_FALSE(fs::exists(dir / "out"));
    fs::remove(package);
  }
}
#endif

// Names no writer makes, patched into a package's directory: one that fills
// the whole name field (32 units, no terminator) and two that differ only in
// letter case. Each is listed as the file records it, and nothing is half
// written.
// Names and settings that would disguise themselves or drive the terminal
// are listed escaped.
TEST_F(ToolTest, LsEscapesControlAndReorderingCharacters) {
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"\x1B]0;owned\x07start.htm";
  PackageWriter writer((dir / "tricks.amb").u16string().c_str(), settings);
  for (const std::u16string name : {u"invoice\u202Etxt.exe", u"a\u2066b\u200Fc", u"bell\x07"}) {
    ASSERT_EQ(writer.AddStream(name, Bytes("x"), StreamEncoding::Both), S_OK);
  }
  ASSERT_EQ(writer.Commit(), S_OK);
  const RunResult ls = Run({"ls", "tricks.amb"});
  EXPECT_EQ(ls.status, 0) << Shown(ls);
  for (const char* shown :
       {"invoice\\u202Etxt.exe", "a\\u2066b\\u200Fc", "bell\\x07", "\\x1B]0;owned\\x07start.htm"}) {
    EXPECT_TRUE(Contains(ls.out, shown)) << shown << "\n" << ls.out;
  }
  for (const char* raw : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\x8F", "\x1B", "\x07"}) {
    EXPECT_FALSE(Contains(ls.out, raw)) << ls.out;
  }
}

TEST_F(ToolTest, NamesNoWriterMakesAreListedAndNeverHalfExtracted) {
  const std::u16string full = u"x1234567890123456789012345678901";
  const fs::path longName = WritePackage("long.amb", {u"index.htm", full.substr(0, 31)});
  CompoundFileBytes longBytes(longName);
  longBytes.Rename(longBytes.EntryNamed(full.substr(0, 31)), full);
  longBytes.Save(longName);

  const RunResult lsLong = Run({"ls", Arg(longName)});
  EXPECT_TRUE(Contains(Unix(lsLong.out), "  x1234567890123456789012345678901\n")) << Shown(lsLong);
  EXPECT_TRUE(Contains(lsLong.out, "index.htm")) << Shown(lsLong);
  if (lsLong.status != 0) {
    EXPECT_EQ(lsLong.status, 1) << Shown(lsLong);
    EXPECT_EQ(Lines(lsLong.err).size(), 1u) << Shown(lsLong);
  }
  // Read whole, or refused by name with nothing written.
  const RunResult extractLong = Run({"extract", Arg(longName), Arg(dir / "out")});
  if (extractLong.status == 0) {
    EXPECT_EQ(ReadBytes(dir / "out" / full), Bytes("stream bytes"));
    fs::remove_all(dir / "out");
  } else {
    ExpectRefused(extractLong, "'x1234567890123456789012345678901'");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  const fs::path twins = WritePackage("twins.amb", {u"index.htm", u"a.htm", u"b.htm"});
  CompoundFileBytes twinBytes(twins);
  twinBytes.Rename(twinBytes.EntryNamed(u"b.htm"), u"A.htm");
  twinBytes.Save(twins);
  // Opening goes by name without regard to case: neither can be read for sure.
  const RunResult lsTwins = Run({"ls", Arg(twins)});
  EXPECT_EQ(lsTwins.status, 1) << Shown(lsTwins);
  for (const char* name : {"  A.htm\n", "  a.htm\n"}) {
    EXPECT_TRUE(Contains(Unix(lsTwins.out),
                         std::string("another name differs only in case") + "           ?" + name))
        << name << Shown(lsTwins);
  }
  const RunResult extractTwins = Run({"extract", Arg(twins), Arg(dir / "out")});
  ExpectRefused(extractTwins, "'A.htm' and 'a.htm'");
  EXPECT_TRUE(Contains(extractTwins.err, "letter case")) << Shown(extractTwins);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Trees that lead round or out of the directory: ls answers (a listing, or
// one line saying why not) instead of walking for ever.
TEST_F(ToolTest, LsOfADamagedTreeEndsWithAnAnswer) {
  const fs::path whole = WritePackage("tree.amb", {u"index.htm", u"pages/inner/deep.htm"});
  for (const DirectoryDamage& damage : DirectoryDamages()) {
#ifdef _WIN32
    if (damage.stallsTheWindowsSystem) continue;
#endif
    CompoundFileBytes file(whole);
    damage.apply(file);
    const fs::path broken = dir / "broken.amb";
    file.Save(broken);
    const RunResult ls = Run({"ls", Arg(broken)});
    EXPECT_TRUE(ls.status == 0 || (ls.status == 1 && Lines(ls.err).size() == 1))
        << damage.what << "\n"
        << Shown(ls);
  }
}

#ifndef _WIN32
// A link to an entry the directory marks free hides what lies below it: ls
// shows the link as damage and extract refuses, unless asked for what is
// listed. (The system's own storage of the Windows build says nothing of
// such links.)
TEST_F(ToolTest, ALinkToAFreeEntryIsDamageNotSilence) {
  const fs::path whole = WritePackage("tree.amb", {u"index.htm", u"pages/inner/deep.htm"});
  CompoundFileBytes file(whole);
  file.MarkUnused(file.EntryNamed(u"inner"));
  const fs::path broken = dir / "broken.amb";
  file.Save(broken);
  const RunResult ls = Run({"ls", Arg(broken)});
  EXPECT_EQ(ls.status, 1) << Shown(ls);
  EXPECT_TRUE(Contains(ls.out, "damaged: not listed")) << Shown(ls);
  EXPECT_TRUE(Contains(ls.err, "1 link in the tree leads to no element")) << Shown(ls);
  ExpectRefused(Run({"extract", Arg(broken), Arg(dir / "out")}), "leads to no element");
  EXPECT_FALSE(fs::exists(dir / "out"));
  const RunResult raw = Run({"extract", Arg(broken), Arg(dir / "out"), "--raw"});
  EXPECT_EQ(raw.status, 0) << Shown(raw);
  EXPECT_TRUE(fs::exists(dir / "out" / "index.htm"));
}
#endif

TEST_F(ToolTest, ExtractReplacesFilesOnlyWithForce) {
  WriteTree(dir / "src", GeneratedTree());
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "p.amb")}).status, 0);
  ASSERT_EQ(Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out")}).status, 0);
  dir.WriteFile("out/a/one.css", Bytes("changed"));
  fs::remove(dir / "out" / "a" / "b" / "two.bin");
  ExpectRefused(Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out")}), "--force");
  // Nothing was written: the changed file stays, the removed one stays away.
  EXPECT_EQ(ReadBytes(dir / "out" / "a" / "one.css"), Bytes("changed"));
  EXPECT_FALSE(fs::exists(dir / "out" / "a" / "b" / "two.bin"));
  const RunResult forced = Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out"), "--force"});
  ASSERT_EQ(forced.status, 0) << Shown(forced);
  EXPECT_EQ(ReadTree(dir / "out"), GeneratedTree());
}

#ifndef _WIN32
TEST_F(ToolTest, ExtractDoesNotWriteThroughLinks) {
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}, {"pages/p.htm", Bytes("p")}});
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "p.amb")}).status, 0);
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "out");
  fs::create_directory_symlink(dir / "outside", dir / "out" / "pages");
  ExpectRefused(Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out"), "--force"}), "link");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A file that is a link is replaced, never written through.
  fs::remove(dir / "out" / "pages");
  WriteText("outside/target.htm", "outside");
  fs::create_symlink(dir / "outside" / "target.htm", dir / "out" / "index.htm");
  ExpectRefused(Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out")}), "index.htm' exists");
  ASSERT_EQ(Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out"), "--force"}).status, 0);
  EXPECT_EQ(ReadText(dir / "outside" / "target.htm"), "outside");
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "index.htm"));
  EXPECT_EQ(ReadText(dir / "out" / "index.htm"), "i");
}
#endif

#ifndef _WIN32
// A disk that fills while extract writes: it stops with the reason, and
// neither the target folder nor a temporary file is left.
TEST_F(ToolTest, ExtractStopsCleanlyWhenTheDiskFills) {
  std::vector<std::uint8_t> large(3 << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * i >> 7);
  WriteTree(dir / "src", {{"index.htm", Bytes("i")}, {"big/large.bin", large}});
  ASSERT_EQ(Run({"pack", Arg(dir / "src"), Arg(dir / "p.amb")}).status, 0);
  const RunResult full = RunTool({"extract", Arg(dir / "p.amb"), Arg(dir / "out")}, scratch,
                                 dir.Path(), {.fileBytes = 1 << 20});
  ExpectRefused(full, "nothing was extracted");
  EXPECT_TRUE(Contains(full.err, "large")) << Shown(full);
  EXPECT_FALSE(fs::exists(dir / "out")) << Shown(full);
  ASSERT_EQ(Run({"extract", Arg(dir / "p.amb"), Arg(dir / "out")}).status, 0);
  EXPECT_EQ(ReadBytes(dir / "out" / "big" / "large.bin"), large);
}

// Each folder is held open while its streams are written, and let go once
// they are: a package of thousands of folders, a small stream in each,
// extracts within far fewer descriptors than it has folders.
TEST_F(ToolTest, ExtractOfManyFoldersStaysWithinTheDescriptorLimit) {
  std::vector<std::u16string> paths;
  for (int i = 0; i < 3000; ++i) {
    const std::string folder = "d" + std::to_string(i);
    paths.push_back(std::u16string(folder.begin(), folder.end()) + u"/x.htm");
  }
  const fs::path package = WritePackage("folders.amb", paths);
  const RunResult extract =
      RunTool({"extract", Arg(package), Arg(dir / "out")}, scratch, dir.Path(), {.openFiles = 512});
  ASSERT_EQ(extract.status, 0) << Shown(extract);
  EXPECT_EQ(ReadBytes(dir / "out" / "d2999" / "x.htm"), Bytes("stream bytes"));
}

// A package whose 200 streams claim 60 MiB each (12 GB in all) in a sparse
// file of 64 MiB, all on one chain of sectors that loops: every command
// ends at once with a clear error, under a memory ceiling, and writes
// nothing; the sound page beside them still serves.
TEST_F(ToolTest, APackageOfLoopingChainsStaysWithinBounds) {
  const fs::path looping = dir / "looping.amb";
  ASSERT_TRUE(MakeLoopingPackage(looping, 200, 60u << 20, std::uint64_t{64} << 20));
  const ChildLimits limits{.memoryBytes = std::uint64_t{2} << 30, .cpuSeconds = 60};
  const struct {
    std::vector<std::string> args;
    int status;
    std::string_view says;
  } cases[] = {
      {{"ls", Arg(looping)}, 1, "200 streams could not be read or decoded"},
      {{"cat", Arg(looping), "s007.htm"}, 1, "cannot read the stream 's007.htm'"},
      {{"extract", Arg(looping), Arg(dir / "out")}, 1, "nothing was extracted"},
      {{"search", Arg(looping), "index"}, 0, ""},
      {{"cat", Arg(looping), "index.htm"}, 0, ""},
  };
  for (const auto& c : cases) {
    const RunResult result = RunTool(c.args, scratch, dir.Path(), limits);
    EXPECT_EQ(result.status, c.status) << c.args[0] << "\n" << Shown(result);
    EXPECT_TRUE(Contains(result.err, c.says)) << "wanted '" << c.says << "'\n" << Shown(result);
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
}
#endif

// ---------------------------------------------------------------------------
// Passwords and cat

TEST_F(ToolTest, PasswordPackagesNeedThePasswordFile) {
  WriteTree(dir / "src", GeneratedTree());
  // Characters that must come through the URL's query escaped.
  WriteText("password", "50%41 #? /x\r\n");
  WriteText("wrong", "50A #? /x\n");
  const RunResult pack =
      Run({"pack", Arg(dir / "src"), Arg(dir / "locked.amb"), "--password-file", "password"});
  ASSERT_EQ(pack.status, 0) << Shown(pack);

  const RunResult ls = Run({"ls", Arg(dir / "locked.amb")});
  EXPECT_TRUE(Contains(Unix(ls.out), "password  required\n")) << ls.out;
  EXPECT_FALSE(Contains(Unix(ls.out), "50%41")) << "ls never shows the password";

  const RunResult cat =
      Run({"cat", Arg(dir / "locked.amb"), "a/one.css", "--password-file", "password"});
  EXPECT_EQ(cat.status, 0) << Shown(cat);
  EXPECT_EQ(Bytes(cat.out), *GeneratedTree().at("a/one.css"));
  // No terminal to ask on: refused.
  ExpectRefused(Run({"cat", Arg(dir / "locked.amb"), "a/one.css"}), "password");
  ExpectRefused(Run({"cat", Arg(dir / "locked.amb"), "a/one.css", "--password-file", "wrong"}),
                "password");

  ExpectRefused(Run({"extract", Arg(dir / "locked.amb"), Arg(dir / "out")}), "password");
  ExpectRefused(
      Run({"extract", Arg(dir / "locked.amb"), Arg(dir / "out"), "--password-file", "wrong"}),
      "password");
  EXPECT_FALSE(fs::exists(dir / "out"));
  ASSERT_EQ(
      Run({"extract", Arg(dir / "locked.amb"), Arg(dir / "out"), "--password-file", "password"})
          .status,
      0);
  EXPECT_EQ(ReadTree(dir / "out"), GeneratedTree());
}

TEST_F(ToolTest, APasswordWithAnAmpersandStillServes) {
  WriteTree(dir / "src", {{"index.htm", Bytes("behind &")}});
  WriteText("password", "fish & chips\n");
  ASSERT_EQ(
      Run({"pack", Arg(dir / "src"), Arg(dir / "amp.amb"), "--password-file", "password"}).status,
      0);
  const RunResult cat =
      Run({"cat", Arg(dir / "amp.amb"), "index.htm", "--password-file", "password"});
  EXPECT_EQ(cat.status, 0) << Shown(cat);
  EXPECT_EQ(cat.out, "behind &");
}

// A compound file that is no package (an office document renamed, say) is
// refused by extract and cat, with nothing written, unless --raw asks for
// the stored bytes.
TEST_F(ToolTest, AFileWithoutSettingsIsRefusedUnlessRawIsAsked) {
  PackageWriterSettings settings;
  settings.writeSettingsStream = false;
  const std::vector<std::uint8_t> workbook = PatternBytes(5000, 31);
  const std::vector<std::uint8_t> summary = Bytes("\x05SummaryInformation, stored as it is");
  {
    PackageWriter writer((dir / "sheet.amb").u16string().c_str(), settings);
    ASSERT_EQ(writer.AddRawStream(u"Workbook", workbook), S_OK);
    ASSERT_EQ(writer.AddRawStream(u"meta/summary", summary), S_OK);
    ASSERT_EQ(writer.Commit(), S_OK);
  }
  ExpectRefused(Run({"extract", "sheet.amb", "out"}), "is not a package");
  ExpectRefused(Run({"cat", "sheet.amb", "Workbook"}), "is not a package");
  EXPECT_FALSE(fs::exists(dir / "out"));

  const RunResult raw = Run({"extract", "sheet.amb", "out", "--raw"});
  EXPECT_EQ(raw.status, 0) << Shown(raw);
  EXPECT_EQ(ReadTree(dir / "out"),
            (Tree{{"Workbook", workbook}, {"meta", std::nullopt}, {"meta/summary", summary}}));
  const RunResult cat = Run({"cat", "sheet.amb", "meta/summary", "--raw"});
  EXPECT_EQ(cat.status, 0) << Shown(cat);
  EXPECT_EQ(Bytes(cat.out), summary);
  ExpectRefused(Run({"cat", "sheet.amb", "missing", "--raw"}), "'missing'");

  // A package's stored bytes come out as stored, and its password is still
  // asked for.
  const fs::path locked = WritePackage("locked.amb", {u"index.htm"}, u"tide");
  ExpectRefused(Run({"cat", Arg(locked), "index.htm", "--raw"}), "password");
  WriteText("password", "tide\n");
  const RunResult stored =
      Run({"cat", Arg(locked), "index.htm", "--raw", "--password-file", "password"});
  EXPECT_EQ(stored.status, 0) << Shown(stored);
  EXPECT_NE(Bytes(stored.out), Bytes("stream bytes"));
  EXPECT_FALSE(stored.out.empty());
}

TEST_F(ToolTest, CatOfAMissingStreamIsAnError) {
  const fs::path package = WritePackage("book.amb", {u"index.htm", u"pages/a.htm"});
  ExpectRefused(Run({"cat", Arg(package), "pages/missing.htm"}), "'pages/missing.htm'");
  ExpectRefused(Run({"cat", Arg(package), "nofolder/a.htm"}), "'nofolder/a.htm'");
  ExpectRefused(Run({"cat", Arg(package), "pages"}), "'pages'");
  WriteText("plain.txt", "not a package");
  ExpectRefused(Run({"cat", "plain.txt", "index.htm"}), "not named as a package");
  const RunResult relative = Run({"cat", "book.amb", "pages/a.htm"});
  EXPECT_EQ(relative.status, 0) << Shown(relative);
  EXPECT_EQ(relative.out, "stream bytes");
}

TEST_F(ToolTest, GetOfAMissingStreamWritesThePageAndExitsOne) {
  const fs::path package = WritePackage("book.amb", {u"index.htm"});
  const std::string url = "ambrel://" + package.generic_string();
  const RunResult missing = Run({"get", url + "/missing.htm"});
  EXPECT_EQ(missing.status, 1) << Shown(missing);
  EXPECT_EQ(Bytes(missing.out), ErrorPageBytes(210));
  EXPECT_TRUE(Contains(missing.err, "error page 210")) << Shown(missing);
  // One failed answer among several is enough; the others are still written.
  const fs::path out = dir / "bodies";
  fs::create_directories(out);
  const RunResult several =
      Run({"get", "--out-dir", Arg(out), url + "/index.htm", url + "/missing.htm"});
  EXPECT_EQ(several.status, 1) << Shown(several);
  EXPECT_EQ(ReadText(out / "1"), "stream bytes");
  EXPECT_EQ(ReadBytes(out / "2"), ErrorPageBytes(210));
  EXPECT_TRUE(Contains(several.err, "URL 2 ")) << Shown(several);
}

TEST_F(ToolTest, CatShowsAStreamThatHoldsAnErrorPage) {
  const std::vector<std::uint8_t> page = ErrorPageBytes(210);
  ASSERT_FALSE(page.empty());
  const fs::path path = dir / "pages.amb";
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  PackageWriter writer(path.u16string().c_str(), settings);
  ASSERT_EQ(writer.AddStream(u"copy-of-210.htm", page, StreamEncoding::Both), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
  const RunResult cat = Run({"cat", Arg(path), "copy-of-210.htm"});
  EXPECT_EQ(cat.status, 0) << Shown(cat);
  EXPECT_EQ(Bytes(cat.out), page);
  ExpectRefused(Run({"cat", Arg(path), "missing.htm"}), "no stream");
}

// A compound file of 4096-byte sectors, which our writer never makes, written
// byte by byte: the header sector, then the allocation table, the directory,
// the small-stream table and the small-stream data, one sector each. It holds
// a.htm and pages/b.htm, five bytes each.
std::vector<std::uint8_t> PackageOf4096ByteSectors() {
  constexpr std::size_t kSector = 4096;
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kNone = 0xFFFFFFFF;
  std::vector<std::uint8_t> file(5 * kSector, 0);
  const auto put16 = [&](std::size_t at, std::uint16_t value) {
    file[at] = static_cast<std::uint8_t>(value);
    file[at + 1] = static_cast<std::uint8_t>(value >> 8);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t value) {
    put16(at, static_cast<std::uint16_t>(value));
    put16(at + 2, static_cast<std::uint16_t>(value >> 16));
  };
  const auto sector = [&](std::uint32_t number) { return (number + 1) * kSector; };
  const std::uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(signature), std::end(signature), file.begin());
  put16(0x18, 0x3E), put16(0x1A, 4), put16(0x1C, 0xFFFE), put16(0x1E, 12), put16(0x20, 6);
  put32(0x28, 1), put32(0x2C, 1), put32(0x30, 1), put32(0x38, 4096), put32(0x3C, 2);
  put32(0x40, 1), put32(0x44, kEnd), put32(0x4C, 0);
  for (std::size_t slot = 1; slot < 109; ++slot) put32(0x4C + 4 * slot, kFree);
  for (std::size_t slot = 0; slot < kSector / 4; ++slot) {
    put32(sector(0) + 4 * slot, slot == 0 ? 0xFFFFFFFD : slot < 4 ? kEnd : kFree);
    put32(sector(2) + 4 * slot, slot < 2 ? kEnd : kFree);
  }
  const auto entry = [&](std::uint32_t index, std::u16string_view name, std::uint8_t type,
                         std::uint32_t right, std::uint32_t child, std::uint32_t start,
                         std::uint32_t size) {
    const std::size_t at = sector(1) + 128 * index;
    for (std::size_t unit = 0; unit < name.size(); ++unit) put16(at + 2 * unit, name[unit]);
    put16(at + 0x40, name.empty() ? 0 : static_cast<std::uint16_t>(2 * name.size() + 2));
    file[at + 0x42] = type;
    file[at + 0x43] = 1;
    put32(at + 0x44, kNone), put32(at + 0x48, right), put32(at + 0x4C, child);
    put32(at + 0x74, start), put32(at + 0x78, size);
  };
  entry(0, u"Root Entry", 5, kNone, 1, 3, 128);
  entry(1, u"a.htm", 2, 2, kNone, 0, 5);
  entry(2, u"pages", 1, kNone, 3, 0, 0);
  entry(3, u"b.htm", 2, kNone, kNone, 1, 5);
  for (std::uint32_t unused = 4; unused < kSector / 128; ++unused) {
    entry(unused, u"", 0, kNone, kNone, 0, 0);
  }
  std::copy_n("hello", 5, file.begin() + sector(3));
  std::copy_n("world", 5, file.begin() + sector(3) + 64);
  return file;
}

#ifndef _WIN32
// A reader that holds a package open (an 'ls' whose output nobody reads yet)
// and an exclusive flock that another program holds on it keep no other
// reader out: every reading command runs to the end meanwhile.
TEST_F(ToolTest, ReadersShareAPackageWhateverElseHoldsIt) {
  std::vector<std::u16string> names{u"index.htm"};
  // More listing than a pipe holds, so that 'ls' waits with the package open.
  for (int i = 0; i < 1500; ++i) {
    char name[16];
    const int length = std::snprintf(name, sizeof name, "s%04d.htm", i);
    names.emplace_back(name, name + length);
  }
  const fs::path package = WritePackage("shared.amb", names);
  const fs::path listing = scratch / "listing";
  ASSERT_EQ(mkfifo(listing.c_str(), 0600), 0);
  const int listed = open(listing.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(listed, 0);
  const pid_t holder =
      SpawnTool({"ls", "shared.amb"}, listing, scratch / "listing-err", dir.Path());
  ASSERT_GT(holder, 0);
  // Its first line is out once the package is open, and it stays open until
  // the listing has been read.
  int waiting = 0;
  for (int tries = 0; tries < 3000 && waiting == 0; ++tries) {
    if (ioctl(listed, FIONREAD, &waiting) != 0) break;
    if (waiting == 0) usleep(10'000);
  }
  EXPECT_GT(waiting, 0);
  const int locked = open(package.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  EXPECT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0) << "a reader locked the package";

  const std::string url = "ambrel://" + package.generic_string() + "/s0042.htm";
  const std::vector<std::vector<std::string>> readers = {
      {"ls", "shared.amb"},
      {"cat", "shared.amb", "s0042.htm"},
      {"get", url},
      {"extract", "shared.amb", "out"},
      {"search", "shared.amb", "stream"},
  };
  for (const std::vector<std::string>& args : readers) {
    SCOPED_TRACE(args.front());
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 0) << Shown(result);
  }
  EXPECT_EQ(ReadText(dir / "out" / "s1499.htm"), "stream bytes");
  close(locked);

  fcntl(listed, F_SETFL, 0);
  std::string drained;
  char buffer[4096];
  for (ssize_t got; (got = read(listed, buffer, sizeof buffer)) > 0;) drained.append(buffer, got);
  close(listed);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(scratch / "listing-err");
  EXPECT_TRUE(Contains(drained, "s1499.htm"));
}
#endif

TEST_F(ToolTest, LsListsAPackageOf4096ByteSectors) {
  const fs::path path = dir.WriteFile("big-sectors.amb", PackageOf4096ByteSectors());
  const RunResult ls = Run({"ls", Arg(path)});
  const std::vector<std::string> lines = Lines(Unix(ls.out));
  // Each stream's row: its stored size, and its name at its depth.
  for (const std::string name : {"  a.htm", "    b.htm"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.starts_with("         5  ") && line.ends_with(name);
                            }),
              1)
        << name << "\n"
        << Shown(ls);
  }
  EXPECT_TRUE(Contains(Unix(ls.out), "  pages/\n")) << Shown(ls);
}

TEST_F(ToolTest, LsShowsTheTreeWithSizesAndFlags) {
  const fs::path path = dir / "flags.amb";
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"pages/a.htm";
  PackageWriter writer(path.u16string().c_str(), settings);
  const auto plain = PatternBytes(1000, 5);
  ASSERT_EQ(writer.AddStream(u"pages/a.htm", plain, StreamEncoding::None), S_OK);
  ASSERT_EQ(writer.AddStream(u"pages/b.htm", plain, StreamEncoding::Scramble), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
  const RunResult ls = Run({"ls", Arg(path)});
  ASSERT_EQ(ls.status, 0) << Shown(ls);
  EXPECT_TRUE(Contains(Unix(ls.out), "start     pages/a.htm\n")) << ls.out;
  // Stored: two header bytes and the payload; decoded: the plain bytes.
  EXPECT_TRUE(Contains(Unix(ls.out), "      1002  plain                       1000    a.htm\n"))
      << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "      1002  scrambled                   1000    b.htm\n"))
      << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "pages/\n")) << ls.out;
}

// A stream whose splay code was cut is listed as damaged, beside its whole
// neighbour, and ls ends with the status of an unreadable stream.
TEST_F(ToolTest, LsMarksAStreamWhoseCodeIsCutShort) {
  const fs::path path = dir / "cut.amb";
  PackageWriterSettings settings;
  settings.settings.versionText = u"1.9";
  settings.settings.startFile = u"whole.htm";
  PackageWriter writer(path.u16string().c_str(), settings);
  const auto plain = PatternBytes(3000, 9);
  std::vector<std::uint8_t> cut = EncodeContentStream(1.9, plain, StreamEncoding::Both);
  cut.resize(cut.size() / 2);
  ASSERT_EQ(writer.AddStream(u"whole.htm", plain, StreamEncoding::Both), S_OK);
  ASSERT_EQ(writer.AddRawStream(u"cut.htm", cut), S_OK);
  ASSERT_EQ(writer.Commit(), S_OK);
  const RunResult ls = Run({"ls", Arg(path)});
  EXPECT_EQ(ls.status, 1) << Shown(ls);
  const std::string cutRow =
      std::to_string(cut.size()) + "  scrambled compressed     damaged  cut.htm\n";
  EXPECT_TRUE(Contains(Unix(ls.out), cutRow)) << ls.out;
  EXPECT_TRUE(Contains(Unix(ls.out), "3000  whole.htm\n")) << ls.out;
  EXPECT_TRUE(Contains(ls.err, "1 stream could not be read or decoded")) << Shown(ls);

  // extract names it and writes nothing rather than a part as if whole.
  const RunResult extract = Run({"extract", Arg(path), Arg(dir / "out")});
  EXPECT_EQ(extract.status, 1) << Shown(extract);
  EXPECT_TRUE(Contains(extract.err,
                       "1 stream could not be read or decoded, so nothing was "
                       "extracted: 'cut.htm'"))
      << Shown(extract);
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(Run({"extract", "--raw", Arg(path), Arg(dir / "raw")}).status, 0);
  EXPECT_EQ(fs::file_size(dir / "raw" / "cut.htm"), cut.size());
}

}  // namespace
