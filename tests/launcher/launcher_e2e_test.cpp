// Runs qzvopen.exe as a user would and checks what it starts. The browser's
// registry key is pointed at recorder.exe, which writes down how it was
// started; the key is put back as it was after every test. Each launcher runs
// in a job of the test's own: the job counts every process started in it, and
// ends whatever is left when a check fails.
#include <gtest/gtest.h>
#include <windows.h>
// dlgs.h names the controls of the open-file dialog.
#include <dlgs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "launcher/launch_command.h"

namespace {

// The bound on every wait: for the launcher to end, for its windows to come up
// and for the recorder's record.
constexpr DWORD kWaitMs = 15000;
constexpr DWORD kPollMs = 50;

constexpr char kAppPathsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
constexpr char kBrowserKeyName[] = "IEXPLORE.EXE";
constexpr char kNoBrowserMessage[] = "Could not find Internet Explore path from Registry";
constexpr char kDialogTitle[] = "Open a file using QZV Protocol";
// The caption the system gives a message box that names none.
constexpr char kDefaultMessageBoxCaption[] = "Error";
// The control that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

// The build passes the paths of the build tree as Unix paths; Wine shows the
// Unix root as drive Z:.
std::string WindowsPath(std::string_view buildPath) {
  std::string path =
      buildPath.starts_with('/') ? "Z:" + std::string(buildPath) : std::string(buildPath);
  std::ranges::replace(path, '/', '\\');
  return path;
}

const std::string& LauncherPath() {
  static const std::string path = WindowsPath(AMBREL_QZVOPEN_PATH);
  return path;
}
const std::string& RecorderPath() {
  static const std::string path = WindowsPath(AMBREL_RECORDER_PATH);
  return path;
}
std::string RecorderFolder() { return RecorderPath().substr(0, RecorderPath().rfind('\\')); }
const std::string& WorkFolder() {
  static const std::string path = WindowsPath(AMBREL_TEST_WORK_DIR);
  return path;
}
std::string RecordPath() { return WorkFolder() + "\\launcher_record.txt"; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
std::string CommandFor(const std::string& browser, const std::string& url) {
  return Quoted(browser) + " " + Quoted(url);
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

UniqueKey OpenKey(HKEY root, const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return UniqueKey(key);
}

UniqueKey CreateKey(HKEY root, const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return UniqueKey(key);
}

bool SetStringValue(HKEY key, const char* name, DWORD type, const std::string& text) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Without an X display Wine can show no window unless its null graphics driver
// is chosen; then the launcher's dialogs run all the same, unseen.
void ChooseWineNullDriverWithoutDisplay() {
  if (!RunningUnderWine() || GetEnvironmentVariableA("DISPLAY", nullptr, 0) != 0) return;
  const UniqueKey drivers = CreateKey(HKEY_CURRENT_USER, "Software\\Wine\\Drivers");
  ASSERT_TRUE(drivers);
  if (RegQueryValueExA(drivers.get(), "Graphics", nullptr, nullptr, nullptr, nullptr) ==
      ERROR_SUCCESS) {
    return;
  }
  ASSERT_TRUE(SetStringValue(drivers.get(), "Graphics", REG_SZ, "null"));
}

struct RegistryValue {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

std::vector<RegistryValue> ValuesOf(HKEY key) {
  DWORD count = 0;
  DWORD longestName = 0;
  DWORD longestData = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                       &longestName, &longestData, nullptr, nullptr) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot list the values of the browser key";
    return {};
  }
  std::vector<RegistryValue> values;
  for (DWORD index = 0; index < count; ++index) {
    std::vector<char> name(longestName + 1);
    RegistryValue value;
    value.data.resize(longestData);
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataBytes = static_cast<DWORD>(value.data.size());
    if (RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &value.type, value.data.data(),
                      &dataBytes) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot read value " << index << " of the browser key";
      continue;
    }
    value.name.assign(name.data(), nameLength);
    value.data.resize(dataBytes);
    values.push_back(std::move(value));
  }
  return values;
}

// The browser's registry key as the prefix holds it, put back when the test
// ends whatever the test did to it.
class BrowserKeyGuard {
 public:
  BrowserKeyGuard() : keyPath_(std::string(kAppPathsKey) + "\\" + StoredKeyName()) {
    const UniqueKey key = OpenKey(HKEY_LOCAL_MACHINE, keyPath_, KEY_READ);
    existed_ = key != nullptr;
    if (existed_) values_ = ValuesOf(key.get());
  }
  ~BrowserKeyGuard() { Restore(); }
  BrowserKeyGuard(const BrowserKeyGuard&) = delete;
  BrowserKeyGuard& operator=(const BrowserKeyGuard&) = delete;

  void SetDefault(DWORD type, const std::string& text) {
    const UniqueKey key = CreateKey(HKEY_LOCAL_MACHINE, keyPath_);
    ASSERT_TRUE(key);
    ASSERT_TRUE(SetStringValue(key.get(), nullptr, type, text));
  }

  void RemoveDefault() {
    const UniqueKey key = CreateKey(HKEY_LOCAL_MACHINE, keyPath_);
    ASSERT_TRUE(key);
    const LSTATUS status = RegDeleteValueA(key.get(), nullptr);
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }

  void RemoveKey() {
    const LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyPath_.c_str());
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }

 private:
  // The key's name as the prefix spells it, so that a key deleted and made
  // again keeps its spelling.
  static std::string StoredKeyName() {
    const UniqueKey appPaths = OpenKey(HKEY_LOCAL_MACHINE, kAppPathsKey, KEY_READ);
    if (!appPaths) return kBrowserKeyName;
    std::array<char, 256> name{};
    for (DWORD index = 0;; ++index) {
      DWORD length = static_cast<DWORD>(name.size());
      if (RegEnumKeyExA(appPaths.get(), index, name.data(), &length, nullptr, nullptr, nullptr,
                        nullptr) != ERROR_SUCCESS) {
        return kBrowserKeyName;
      }
      if (lstrcmpiA(name.data(), kBrowserKeyName) == 0) return name.data();
    }
  }

  void Restore() {
    if (!existed_) {
      const LSTATUS status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyPath_.c_str());
      EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
      return;
    }
    const UniqueKey key = CreateKey(HKEY_LOCAL_MACHINE, keyPath_);
    ASSERT_TRUE(key) << "cannot restore the browser key";
    RegDeleteValueA(key.get(), nullptr);
    for (const RegistryValue& value : values_) {
      EXPECT_EQ(RegSetValueExA(key.get(), value.name.c_str(), 0, value.type, value.data.data(),
                               static_cast<DWORD>(value.data.size())),
                ERROR_SUCCESS)
          << "cannot restore value '" << value.name << "' of the browser key";
    }
  }

  std::string keyPath_;
  bool existed_ = false;
  std::vector<RegistryValue> values_;
};

struct WindowSearch {
  DWORD processId = 0;
  HWND found = nullptr;
};

BOOL CALLBACK MatchShownDialogOfProcess(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  std::array<char, 16> className{};
  if (owner != search->processId || !IsWindowVisible(window) ||
      GetClassNameA(window, className.data(), static_cast<int>(className.size())) == 0 ||
      std::string_view(className.data()) != "#32770") {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

std::string CaptionOf(HWND window) {
  std::array<char, 256> text{};
  GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  return text.data();
}

// The text of a control of another process's dialog, asked for with a bound.
std::string ControlText(HWND dialog, int controlId) {
  const HWND control = GetDlgItem(dialog, controlId);
  if (control == nullptr) return {};
  std::array<char, 1024> text{};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, kWaitMs, &copied)) {
    return {};
  }
  return std::string(text.data(), std::min<std::size_t>(copied, text.size()));
}

bool SetControlText(HWND dialog, int controlId, const std::string& text) {
  const HWND control = GetDlgItem(dialog, controlId);
  DWORD_PTR result = 0;
  return control != nullptr &&
         SendMessageTimeoutA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                             SMTO_ABORTIFHUNG, kWaitMs, &result) != 0;
}

// One start of the launcher, in a job of its own.
class LauncherRun {
 public:
  explicit LauncherRun(const std::string& arguments) {
    job_.reset(CreateJobObjectA(nullptr, nullptr));
    if (!job_) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

    std::string commandLine = Quoted(LauncherPath());
    if (!arguments.empty()) commandLine += " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(LauncherPath().c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &started)) {
      return;
    }
    process_.reset(started.hProcess);
    const UniqueHandle thread(started.hThread);
    processId_ = started.dwProcessId;
    if (!AssignProcessToJobObject(job_.get(), process_.get()) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      TerminateProcess(process_.get(), 1);
      process_.reset();
    }
  }
  ~LauncherRun() {
    if (job_) TerminateJobObject(job_.get(), 1);
  }
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  bool Started() const { return process_ != nullptr; }

  // The exit code, or nothing when the launcher is still running at the bound.
  std::optional<DWORD> WaitForExit() const {
    if (WaitForSingleObject(process_.get(), kWaitMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return code;
  }

  // How many processes ever ran in the job: the launcher and what it started.
  DWORD ProcessesStarted() const {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof(accounting), nullptr)) {
      ADD_FAILURE() << "cannot query the job, error " << GetLastError();
      return 0;
    }
    return accounting.TotalProcesses;
  }

  // The launcher's dialog once it is shown, or nothing at the bound.
  HWND WaitForShownDialog() const {
    for (DWORD waited = 0; waited < kWaitMs; waited += kPollMs) {
      WindowSearch search{processId_, nullptr};
      EnumWindows(MatchShownDialogOfProcess, reinterpret_cast<LPARAM>(&search));
      if (search.found != nullptr) return search.found;
      if (WaitForSingleObject(process_.get(), kPollMs) == WAIT_OBJECT_0) return nullptr;
    }
    return nullptr;
  }

 private:
  UniqueHandle job_;
  UniqueHandle process_;
  DWORD processId_ = 0;
};

struct Record {
  int showCommand = -1;
  std::string commandLine;
};

std::optional<Record> ReadRecord() {
  std::ifstream file(RecordPath(), std::ios::binary);
  if (!file) return std::nullopt;
  Record record;
  std::string show;
  std::getline(file, show);
  record.showCommand = std::stoi(show);
  record.commandLine.assign(std::istreambuf_iterator<char>(file), {});
  return record;
}

std::optional<Record> WaitForRecord() {
  for (DWORD waited = 0; waited < kWaitMs; waited += kPollMs) {
    if (GetFileAttributesA(RecordPath().c_str()) != INVALID_FILE_ATTRIBUTES) return ReadRecord();
    Sleep(kPollMs);
  }
  return std::nullopt;
}

struct MessageBoxSeen {
  std::string caption;
  std::string text;
};

class LauncherEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ChooseWineNullDriverWithoutDisplay();
    // Wine starts its desktop process from the first process that asks for
    // the desktop. Asked for here, it is not a child of the first launcher,
    // so it neither counts as started by it nor ends with its job.
    ASSERT_NE(GetDesktopWindow(), nullptr);
  }

  void SetUp() override {
    DeleteFileA(RecordPath().c_str());
    ASSERT_TRUE(SetEnvironmentVariableA("AMBREL_RECORD_FILE", RecordPath().c_str()));
    ASSERT_TRUE(SetEnvironmentVariableA("AMBREL_TEST_DIR", RecorderFolder().c_str()));
  }
  void TearDown() override { DeleteFileA(RecordPath().c_str()); }

  // Runs the launcher to its end and returns the command of the one process it
  // started.
  std::string LaunchExpectingCommand(const std::string& arguments) {
    const LauncherRun run(arguments);
    if (!run.Started()) {
      ADD_FAILURE() << "cannot start the launcher, error " << GetLastError();
      return {};
    }
    EXPECT_EQ(run.WaitForExit(), DWORD{0});
    const std::optional<Record> record = WaitForRecord();
    if (!record) {
      ADD_FAILURE() << "nothing was recorded for " << arguments;
      return {};
    }
    EXPECT_EQ(run.ProcessesStarted(), 2u);
    EXPECT_EQ(record->showCommand, SW_SHOWNORMAL);
    return record->commandLine;
  }

  // Runs the launcher, dismisses the message box it shows and checks that it
  // started nothing.
  MessageBoxSeen LaunchExpectingMessage(const std::string& arguments) {
    const LauncherRun run(arguments);
    if (!run.Started()) {
      ADD_FAILURE() << "cannot start the launcher, error " << GetLastError();
      return {};
    }
    MessageBoxSeen seen;
    const HWND box = run.WaitForShownDialog();
    if (box == nullptr) {
      ADD_FAILURE() << "no message box came up for " << arguments;
    } else {
      seen = {CaptionOf(box), ControlText(box, kMessageBoxTextId)};
      EXPECT_TRUE(PostMessageA(box, WM_COMMAND, IDOK, 0));
    }
    EXPECT_EQ(run.WaitForExit(), DWORD{0});
    ExpectNothingStarted(run);
    return seen;
  }

  // Runs the launcher, which must end by itself without a message, starting
  // nothing.
  void LaunchExpectingSilence(const std::string& arguments) {
    const LauncherRun run(arguments);
    ASSERT_TRUE(run.Started()) << "cannot start the launcher, error " << GetLastError();
    EXPECT_EQ(run.WaitForExit(), DWORD{0}) << "the launcher did not end by itself";
    ExpectNothingStarted(run);
  }

  static void ExpectNothingStarted(const LauncherRun& run) {
    EXPECT_EQ(run.ProcessesStarted(), 1u);
    EXPECT_EQ(GetFileAttributesA(RecordPath().c_str()), INVALID_FILE_ATTRIBUTES);
  }

  void ExpectRefusal(const std::string& arguments, launcher::Refusal reason) {
    const MessageBoxSeen seen = LaunchExpectingMessage(arguments);
    EXPECT_EQ(seen.caption, kDefaultMessageBoxCaption);
    EXPECT_EQ(seen.text, launcher::RefusalMessage(reason));
  }

  BrowserKeyGuard browserKey;
};

struct ArgumentCase {
  const char* name;
  std::string arguments;
  std::string url;
};

class LauncherArguments : public LauncherEndToEnd,
                          public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(LauncherArguments, StartsTheBrowserOnTheFileUrl) {
  browserKey.SetDefault(REG_SZ, RecorderPath());
  EXPECT_EQ(LaunchExpectingCommand(GetParam().arguments),
            CommandFor(RecorderPath(), GetParam().url));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, LauncherArguments,
    ::testing::Values(
        ArgumentCase{"Package", R"(C:\Books\Guide.QZV)", "x-qzv://C:/Books/Guide.QZV/"},
        ArgumentCase{"QuotedNameWithBlank", R"("C:\My Files\page.htm")",
                     "x-qzv://C:/My Files/page.htm"},
        ArgumentCase{"WordsAfterQuoteDropped", R"("C:\a.amb" more words)", "x-qzv://C:/a.amb/"},
        ArgumentCase{"UnquotedBlankDoesNotSplit", R"(C:\a.qzv C:\b.htm)",
                     "x-qzv://C:/a.qzv C:/b.htm"},
        ArgumentCase{"TrailingBlankAfterPackage", R"(C:\a.qzv )", "x-qzv://C:/a.qzv "},
        ArgumentCase{"NotPercentEncoded", R"(C:\a b#c%PATH%.htm)", "x-qzv://C:/a b#c%PATH%.htm"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST_F(LauncherEndToEnd, PlainStringBrowserPathIsUsedAsStored) {
  // A stored value with quotes of its own ends up in the command as it is: here
  // they hand the recorder an argument of the value's own before the URL.
  browserKey.SetDefault(REG_SZ, RecorderPath() + "\" \"-stored");
  EXPECT_EQ(LaunchExpectingCommand(R"(C:\a.htm)"),
            Quoted(RecorderPath()) + " " + Quoted("-stored") + " " + Quoted("x-qzv://C:/a.htm"));
}

TEST_F(LauncherEndToEnd, ExpandableBrowserPathIsExpanded) {
  browserKey.SetDefault(REG_EXPAND_SZ, "%AMBREL_TEST_DIR%\\recorder.exe");
  EXPECT_EQ(LaunchExpectingCommand(R"(C:\a.amb)"), CommandFor(RecorderPath(), "x-qzv://C:/a.amb/"));
}

// The recorder's folder written out to the given length with segments that
// name the same folder.
std::string FolderOfLength(std::size_t length) {
  std::string folder = RecorderFolder();
  if ((length - folder.size()) % 2 != 0) folder += "\\x\\..";
  while (folder.size() < length) folder += "\\.";
  return folder;
}

TEST_F(LauncherEndToEnd, ExpansionMustFitTheBrowserPathBuffer) {
  browserKey.SetDefault(REG_EXPAND_SZ, "%AMBREL_TEST_DIR%\\recorder.exe");
  const std::string file = "\\recorder.exe";
  const std::size_t longest = launcher::kBrowserPathBytes - 1;

  const std::string fitting = FolderOfLength(longest - file.size());
  ASSERT_TRUE(SetEnvironmentVariableA("AMBREL_TEST_DIR", fitting.c_str()));
  EXPECT_EQ(LaunchExpectingCommand(R"(C:\a.htm)"), CommandFor(fitting + file, "x-qzv://C:/a.htm"));
  DeleteFileA(RecordPath().c_str());

  for (const std::size_t tooLong : {longest + 1, std::size_t{400}}) {
    SCOPED_TRACE(tooLong);
    const std::string folder = FolderOfLength(tooLong - file.size());
    ASSERT_TRUE(SetEnvironmentVariableA("AMBREL_TEST_DIR", folder.c_str()));
    ExpectRefusal(R"(C:\a.htm)", launcher::Refusal::kBrowserPathTooLong);
  }
}

TEST_F(LauncherEndToEnd, MissingBrowserKeyIsReported) {
  browserKey.RemoveKey();
  const MessageBoxSeen seen = LaunchExpectingMessage(R"(C:\a.amb)");
  EXPECT_EQ(seen.caption, kDefaultMessageBoxCaption);
  EXPECT_EQ(seen.text, kNoBrowserMessage);
}

TEST_F(LauncherEndToEnd, UnreadableBrowserValueEndsSilently) {
  browserKey.RemoveDefault();
  LaunchExpectingSilence(R"(C:\a.amb)");

  browserKey.SetDefault(REG_SZ, std::string(launcher::kBrowserPathBytes, 'b'));
  LaunchExpectingSilence(R"(C:\a.amb)");
}

TEST_F(LauncherEndToEnd, FileTextThatCouldAddArgumentsIsRefused) {
  browserKey.SetDefault(REG_SZ, RecorderPath());
  ExpectRefusal(R"(C:\a.htm" "-second)", launcher::Refusal::kQuoteInFileName);
  ExpectRefusal(R"(""")", launcher::Refusal::kQuoteInFileName);
}

TEST_F(LauncherEndToEnd, CommandLongerThanItsBufferIsRefused) {
  browserKey.SetDefault(REG_SZ, RecorderPath());
  ExpectRefusal("C:\\" + std::string(600, 'a') + ".amb", launcher::Refusal::kCommandTooLong);
}

TEST_F(LauncherEndToEnd, CancelledDialogStartsNothing) {
  browserKey.SetDefault(REG_SZ, RecorderPath());
  const LauncherRun run("");
  ASSERT_TRUE(run.Started()) << "cannot start the launcher, error " << GetLastError();
  const HWND dialog = run.WaitForShownDialog();
  ASSERT_NE(dialog, nullptr) << "no open-file dialog came up";
  EXPECT_EQ(CaptionOf(dialog), kDialogTitle);
  EXPECT_TRUE(PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0));
  EXPECT_EQ(run.WaitForExit(), DWORD{0});
  ExpectNothingStarted(run);
}

TEST_F(LauncherEndToEnd, FileChosenInTheDialogIsOpened) {
  browserKey.SetDefault(REG_SZ, RecorderPath());
  const std::string chosen = WorkFolder() + "\\Chosen Page.AMB";
  { std::ofstream(chosen) << "package"; }
  ASSERT_NE(GetFileAttributesA(chosen.c_str()), INVALID_FILE_ATTRIBUTES);

  const LauncherRun run("");
  ASSERT_TRUE(run.Started()) << "cannot start the launcher, error " << GetLastError();
  const HWND dialog = run.WaitForShownDialog();
  ASSERT_NE(dialog, nullptr) << "no open-file dialog came up";
  ASSERT_TRUE(SetControlText(dialog, cmb13, chosen));
  EXPECT_TRUE(PostMessageA(dialog, WM_COMMAND, IDOK, 0));
  EXPECT_EQ(run.WaitForExit(), DWORD{0});

  std::string url = "x-qzv://" + chosen + "/";
  std::ranges::replace(url, '\\', '/');
  const std::optional<Record> record = WaitForRecord();
  ASSERT_TRUE(record) << "nothing was recorded";
  EXPECT_EQ(record->commandLine, CommandFor(RecorderPath(), url));
  DeleteFileA(chosen.c_str());
}

}  // namespace
