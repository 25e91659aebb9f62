// The password dialog on the real window calls: its template, the check of
// the typed text, the ways to give up, its place on the screen, two dialogs
// up at once, and a request that asks through it. The dialog runs modally on
// the test's thread; a second thread plays the user.
#include "com/password_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "package/package_writer.h"
#include "package/password_prompt.h"
#include "package/request_policy.h"
#include "platform/resources.h"
#include "tests/support/request_runner.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kCaption[] = "Password Required";
constexpr char kRefusal[] = "Invalid password";

// ---------------------------------------------------------------------------
// Finding and driving windows from the user's thread.

std::string ClassOf(HWND window) {
  char name[64] = {};
  if (GetClassNameA(window, name, sizeof name) == 0) return {};
  return name;
}

// WM_GETTEXT sent to the window's thread, bounded so that a thread that stops
// pumping cannot hold the user's thread.
std::string TextOf(HWND window) {
  char text[300] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                           SMTO_NORMAL, 2000, &copied)) {
    return "<no answer>";
  }
  return text;
}

bool SetTextOf(HWND window, const char* text) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_NORMAL,
                             2000, &result) != 0;
}

BOOL CALLBACK CollectIfOfThisProcess(HWND window, LPARAM windows) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId()) {
    reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
  }
  return TRUE;
}

BOOL CALLBACK Collect(HWND window, LPARAM windows) {
  reinterpret_cast<std::vector<HWND>*>(windows)->push_back(window);
  return TRUE;
}

std::vector<HWND> TopLevelWindowsOfThisProcess() {
  std::vector<HWND> windows;
  EnumWindows(&CollectIfOfThisProcess, reinterpret_cast<LPARAM>(&windows));
  return windows;
}

// Polls for a shown top-level window of this process that `matches`, for a
// few seconds at most.
HWND WaitForWindow(const std::function<bool(HWND)>& matches) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    for (HWND window : TopLevelWindowsOfThisProcess()) {
      if (IsWindowVisible(window) && ClassOf(window) == "#32770" && matches(window)) {
        return window;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

HWND WaitForPasswordDialog(HWND other = nullptr) {
  return WaitForWindow([other](HWND window) {
    return window != other && GetDlgItem(window, kPasswordFieldId) != nullptr &&
           TextOf(window) == kCaption;
  });
}

bool WaitUntilGone(HWND window) {
  for (int attempt = 0; attempt < 250 && IsWindow(window); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !IsWindow(window);
}

HWND WaitForMessageBox(HWND owner) {
  return WaitForWindow([owner](HWND window) { return GetWindow(window, GW_OWNER) == owner; });
}

// The text of a message box: its one static control that holds text.
std::string MessageBoxText(HWND box) {
  std::vector<HWND> children;
  EnumChildWindows(box, &Collect, reinterpret_cast<LPARAM>(&children));
  for (HWND child : children) {
    if (_stricmp(ClassOf(child).c_str(), "Static") != 0) continue;
    std::string text = TextOf(child);
    if (!text.empty()) return text;
  }
  return {};
}

// A click as the button sends it; posted, since the OK handler may sit in a
// message box for a while.
void Click(HWND dialog, int id) {
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Plays the user on a thread of its own and records what went wrong, for the
// test's thread to report once the dialog is over. Should a step fail, every
// window this process still shows is cancelled, so the dialog always ends.
class User {
 public:
  explicit User(std::function<void(User&)> script)
      : thread([this, script = std::move(script)] {
          script(*this);
          if (!failures.empty()) CancelEverything();
        }) {}
  ~User() {
    if (thread.joinable()) thread.join();
  }

  // Joins and returns what went wrong, one line each.
  std::string Failures() {
    thread.join();
    std::string all;
    for (const std::string& failure : failures) all += failure + "\n";
    return all;
  }

  void Fail(std::string what) { failures.push_back(std::move(what)); }

  HWND FindDialog(HWND other = nullptr) {
    HWND dialog = WaitForPasswordDialog(other);
    if (dialog == nullptr) Fail("no password dialog came up");
    return dialog;
  }

  void Type(HWND dialog, const char* text) {
    if (!SetTextOf(GetDlgItem(dialog, kPasswordFieldId), text)) Fail("the field took no text");
  }

  // OK with a text that must be refused: the box must say so, and after it
  // the field must still hold the text.
  void ExpectRefusal(HWND dialog, const char* text) {
    Type(dialog, text);
    Click(dialog, IDOK);
    HWND box = WaitForMessageBox(dialog);
    if (box == nullptr) {
      Fail(std::string("no message box for \"") + text + "\"");
      return;
    }
    const std::string said = MessageBoxText(box);
    if (said != kRefusal) Fail("the box said \"" + said + "\"");
    Click(box, IDOK);
    // The next try must not find this box again.
    if (!WaitUntilGone(box)) Fail("the message box stayed open");
    if (TextOf(GetDlgItem(dialog, kPasswordFieldId)) != text) Fail("the field lost its text");
  }

  void Enter(HWND dialog, const char* text) {
    Type(dialog, text);
    Click(dialog, IDOK);
  }

 private:
  static void CancelEverything() {
    for (int round = 0; round < 3; ++round) {
      for (HWND window : TopLevelWindowsOfThisProcess()) {
        if (ClassOf(window) == "#32770") PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::vector<std::string> failures;
  std::thread thread;
};

// ---------------------------------------------------------------------------
// The template as the module carries it.

struct TemplateItem {
  DWORD style;
  DWORD extendedStyle;
  short x, y, cx, cy;
  WORD id;
  WORD classAtom;
  std::u16string text;
};

struct DialogTemplate {
  DWORD style;
  DWORD extendedStyle;
  short x, y, cx, cy;
  std::u16string caption;
  WORD pointSize;
  std::u16string font;
  std::vector<TemplateItem> items;
};

// Reads the fields of a plain dialog template in their stored order.
class TemplateReader {
 public:
  TemplateReader(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}

  bool Ok() const { return ok; }

  template <typename T>
  T Read() {
    T value{};
    if (offset + sizeof(T) > size) {
      ok = false;
      return value;
    }
    std::memcpy(&value, data + offset, sizeof(T));
    offset += sizeof(T);
    return value;
  }
  std::u16string String() {
    std::u16string text;
    while (ok) {
      const auto unit = Read<char16_t>();
      if (unit == 0) break;
      text += unit;
    }
    return text;
  }
  // A name or an ordinal (0xFFFF, then the number); -1 for a name.
  int NameOrOrdinal(std::u16string* name) {
    if (offset + 2 <= size && data[offset] == 0xFF && data[offset + 1] == 0xFF) {
      Read<WORD>();
      return Read<WORD>();
    }
    *name = String();
    return -1;
  }
  void AlignToDword() { offset = (offset + 3) & ~std::size_t{3}; }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset = 0;
  bool ok = true;
};

bool ParseTemplate(const std::uint8_t* data, std::size_t size, DialogTemplate* out) {
  TemplateReader reader(data, size);
  out->style = reader.Read<DWORD>();
  out->extendedStyle = reader.Read<DWORD>();
  const WORD count = reader.Read<WORD>();
  out->x = reader.Read<short>();
  out->y = reader.Read<short>();
  out->cx = reader.Read<short>();
  out->cy = reader.Read<short>();
  std::u16string ignored;
  if (reader.NameOrOrdinal(&ignored) != -1 || !ignored.empty()) return false;  // no menu
  if (reader.NameOrOrdinal(&ignored) != -1 || !ignored.empty()) return false;  // no class
  out->caption = reader.String();
  out->pointSize = reader.Read<WORD>();
  out->font = reader.String();
  for (WORD i = 0; i < count && reader.Ok(); ++i) {
    reader.AlignToDword();
    TemplateItem item{};
    item.style = reader.Read<DWORD>();
    item.extendedStyle = reader.Read<DWORD>();
    item.x = reader.Read<short>();
    item.y = reader.Read<short>();
    item.cx = reader.Read<short>();
    item.cy = reader.Read<short>();
    item.id = reader.Read<WORD>();
    std::u16string className;
    const int atom = reader.NameOrOrdinal(&className);
    item.classAtom = atom < 0 ? 0 : static_cast<WORD>(atom);
    std::u16string text;
    if (reader.NameOrOrdinal(&text) == -1) item.text = text;
    const WORD extra = reader.Read<WORD>();
    if (extra != 0) return false;
    out->items.push_back(item);
  }
  return reader.Ok();
}

TEST(PasswordDialogTemplate, IsThePlainAustralianEnglishTemplate201) {
  HMODULE module = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&PasswordDialogProc), &module));
  HRSRC found = FindResourceExA(module, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(201),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_AUS));
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = LoadResource(module, found);
  ASSERT_NE(loaded, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
  ASSERT_NE(bytes, nullptr);
  // The extended form starts with the words 1, 0xFFFF.
  ASSERT_FALSE(bytes[0] == 1 && bytes[1] == 0 && bytes[2] == 0xFF && bytes[3] == 0xFF);

  DialogTemplate dialog;
  ASSERT_TRUE(ParseTemplate(bytes, SizeofResource(module, found), &dialog));
  EXPECT_EQ(dialog.style, DWORD{WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT});
  EXPECT_EQ(dialog.extendedStyle, 0u);
  EXPECT_EQ((std::vector<short>{dialog.x, dialog.y, dialog.cx, dialog.cy}),
            (std::vector<short>{0, 0, 155, 50}));
  EXPECT_EQ(dialog.caption, u"Password Required");
  EXPECT_EQ(dialog.pointSize, 8);
  EXPECT_EQ(dialog.font, u"MS Sans Serif");

  constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82;
  const std::vector<TemplateItem> expected = {
      {WS_CHILD | WS_VISIBLE | WS_GROUP | SS_RIGHT, 0, 7, 9, 38, 8, 0xFFFF, kStatic, u"Password:"},
      {WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, 0, 55, 7, 93,
       12, 201, kEdit, u""},
      {WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 22, 29, 50, 14, IDOK, kButton,
       u"OK"},
      {WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 83, 29, 50, 14, IDCANCEL, kButton,
       u"Cancel"},
  };
  ASSERT_EQ(dialog.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const TemplateItem& got = dialog.items[i];
    const TemplateItem& want = expected[i];
    EXPECT_EQ(got.style, want.style);
    EXPECT_EQ(got.extendedStyle, want.extendedStyle);
    EXPECT_EQ((std::vector<short>{got.x, got.y, got.cx, got.cy}),
              (std::vector<short>{want.x, want.y, want.cx, want.cy}));
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.classAtom, want.classAtom);
    EXPECT_EQ(got.text, want.text);
  }
}

// ---------------------------------------------------------------------------
// The dialog itself.

TEST(PasswordDialog, AcceptsTheRightPasswordWithSpacesAroundIt) {
  User user([](User& me) {
    if (HWND dialog = me.FindDialog()) me.Enter(dialog, "  Secret ");
  });
  EXPECT_EQ(ShowPasswordDialog("Secret", nullptr), IDOK);
  EXPECT_EQ(user.Failures(), "");
}

// Every wrong try leaves the dialog open with the box "Invalid password";
// the right text afterwards still gets in.
TEST(PasswordDialog, RefusesWrongTextsUntilTheRightOne) {
  User user([](User& me) {
    HWND dialog = me.FindDialog();
    if (dialog == nullptr) return;
    for (const char* wrong : {"", "   ", "secret", "Secret!", "Secre"}) {
      me.ExpectRefusal(dialog, wrong);
    }
    me.Enter(dialog, "Secret");
  });
  EXPECT_EQ(ShowPasswordDialog("Secret", nullptr), IDOK);
  EXPECT_EQ(user.Failures(), "");
}

// A password that ends in a space loses it in the field, and one longer
// than the field reads is cut: neither can be matched there.
TEST(PasswordDialog, CannotMatchAPasswordTheFieldCannotHold) {
  const std::string tooLong(260, 'x');
  User user([&tooLong](User& me) {
    HWND dialog = me.FindDialog();
    if (dialog == nullptr) return;
    me.ExpectRefusal(dialog, tooLong.c_str());
    Click(dialog, IDCANCEL);
  });
  EXPECT_EQ(ShowPasswordDialog(tooLong.c_str(), nullptr), IDCANCEL);
  EXPECT_EQ(user.Failures(), "");

  User again([](User& me) {
    HWND dialog = me.FindDialog();
    if (dialog == nullptr) return;
    me.ExpectRefusal(dialog, "Secret ");
    Click(dialog, IDCANCEL);
  });
  EXPECT_EQ(ShowPasswordDialog("Secret ", nullptr), IDCANCEL);
  EXPECT_EQ(again.Failures(), "");
}

TEST(PasswordDialog, FieldTakesTheLongestPasswordItCanRead) {
  const std::string longest(259, 'y');
  User user([&longest](User& me) {
    if (HWND dialog = me.FindDialog()) me.Enter(dialog, longest.c_str());
  });
  EXPECT_EQ(ShowPasswordDialog(longest.c_str(), nullptr), IDOK);
  EXPECT_EQ(user.Failures(), "");
}

// Cancel, Esc and the close box all give up, even with the right text typed.
TEST(PasswordDialog, EveryWayOfGivingUpEndsWithCancel) {
  struct Way {
    const char* name;
    void (*giveUp)(HWND dialog);
  };
  const Way ways[] = {
      {"Cancel button", [](HWND dialog) { Click(dialog, IDCANCEL); }},
      {"Esc key",
       [](HWND dialog) {
         PostMessageA(GetDlgItem(dialog, kPasswordFieldId), WM_KEYDOWN, VK_ESCAPE, 0);
       }},
      {"WM_CLOSE", [](HWND dialog) { PostMessageA(dialog, WM_CLOSE, 0, 0); }},
      {"close box", [](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    User user([&way](User& me) {
      HWND dialog = me.FindDialog();
      if (dialog == nullptr) return;
      me.Type(dialog, "Secret");
      way.giveUp(dialog);
    });
    EXPECT_EQ(ShowPasswordDialog("Secret", nullptr), IDCANCEL);
    EXPECT_EQ(user.Failures(), "");
  }
}

TEST(PasswordDialog, EnterInTheFieldActsAsOk) {
  User user([](User& me) {
    HWND dialog = me.FindDialog();
    if (dialog == nullptr) return;
    me.Type(dialog, "Secret");
    PostMessageA(GetDlgItem(dialog, kPasswordFieldId), WM_KEYDOWN, VK_RETURN, 0);
  });
  EXPECT_EQ(ShowPasswordDialog("Secret", nullptr), IDOK);
  EXPECT_EQ(user.Failures(), "");
}

// A window of the test's thread, away from the middle of the screen.
class OwnerWindow {
 public:
  OwnerWindow()
      : window(CreateWindowExA(0, "STATIC", "owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 5, 5, 200,
                               100, nullptr, nullptr, nullptr, nullptr)) {}
  ~OwnerWindow() {
    if (window != nullptr) DestroyWindow(window);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND Handle() const { return window; }

 private:
  HWND window;
};

// The dialog asked for through the prompt handler is owned by the window
// with the focus and sits in the middle of the primary screen, not over its
// owner.
TEST(PasswordDialog, OpensCentredOnTheScreenOwnedByTheFocusWindow) {
  OwnerWindow owner;
  ASSERT_NE(owner.Handle(), nullptr);
  SetFocus(owner.Handle());
  ASSERT_EQ(GetFocus(), owner.Handle());

  RECT rect{};
  HWND dialogOwner = nullptr;
  User user([&](User& me) {
    HWND dialog = me.FindDialog();
    if (dialog == nullptr) return;
    if (!GetWindowRect(dialog, &rect)) me.Fail("no window rectangle");
    dialogOwner = GetWindow(dialog, GW_OWNER);
    Click(dialog, IDCANCEL);
  });
  EXPECT_EQ(AskForPasswordWithDialog("Secret"), kPromptCancelled);
  ASSERT_EQ(user.Failures(), "");

  EXPECT_EQ(dialogOwner, owner.Handle());
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  EXPECT_GT(width, 0);
  EXPECT_EQ(rect.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(rect.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
}

// A second dialog opened from the first one's message loop, as a request
// started from within the dialog would open it. Each must check the
// password it was given, whichever was opened last.
struct NestedDialog {
  static inline std::atomic<bool> firstIsUp{false};
  static inline std::atomic<int> result{0};

  // Fires in the first dialog's message loop until the user has seen that
  // dialog, then opens the second one there.
  static void CALLBACK OpenSecond(HWND, UINT, UINT_PTR timer, DWORD) {
    if (!firstIsUp) return;
    KillTimer(nullptr, timer);
    result = ShowPasswordDialog("second", nullptr);
  }
};

TEST(PasswordDialog, TwoDialogsUpAtOnceEachCheckTheirOwnPassword) {
  NestedDialog::firstIsUp = false;
  NestedDialog::result = 0;
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, &NestedDialog::OpenSecond);
  ASSERT_NE(timer, 0u);

  User user([](User& me) {
    HWND first = me.FindDialog();
    if (first == nullptr) return;
    NestedDialog::firstIsUp = true;
    HWND second = me.FindDialog(first);
    if (second == nullptr) return;
    me.ExpectRefusal(second, "first");
    me.Enter(second, "second");
    if (!WaitUntilGone(second)) me.Fail("the second dialog stayed open");
    me.ExpectRefusal(first, "second");
    me.Enter(first, "first");
  });
  EXPECT_EQ(ShowPasswordDialog("first", nullptr), IDOK);
  EXPECT_EQ(user.Failures(), "");
  KillTimer(nullptr, timer);
  EXPECT_EQ(NestedDialog::result, IDOK);
}

// Not run by default: keeps the dialog on the screen for a few seconds, with
// a masked text typed, for tests/com/password_dialog_screenshot.sh to
// capture under an X server.
TEST(PasswordDialog, DISABLED_StaysUpForAScreenshot) {
  User user([](User& me) {
    HWND dialog = me.FindDialog();
    if (dialog == nullptr) return;
    me.Type(dialog, "Secret");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Click(dialog, IDCANCEL);
  });
  EXPECT_EQ(ShowPasswordDialog("Secret", nullptr), IDCANCEL);
  EXPECT_EQ(user.Failures(), "");
}

// ---------------------------------------------------------------------------
// A request for a package that needs a password, asked through the dialog.

class PasswordDialogRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PackageWriterSettings settings;
    settings.settings.versionText = u"1.9";
    settings.settings.startFile = u"index.htm";
    settings.settings.passwordRequired = true;
    settings.settings.password = u"Secret";
    package = dir / "locked.amb";
    PackageWriter writer(package.u16string().c_str(), settings);
    ASSERT_EQ(writer.AddStream(u"index.htm", Bytes("<p>inside</p>"), StreamEncoding::Both), S_OK);
    ASSERT_EQ(writer.Commit(), S_OK);
  }
  // Requests ask in the dialog, as the module's do.
  Fetched Fetch(const std::u16string& url) { return ::Fetch(url, policy); }

  TempDir dir;
  std::filesystem::path package;
  FileRequestPolicy policy{&AskForPasswordWithDialog};
};

TEST_F(PasswordDialogRequestTest, CancelServesTheNoPasswordPage) {
  User user([](User& me) {
    if (HWND dialog = me.FindDialog()) Click(dialog, IDCANCEL);
  });
  const Fetched fetched = Fetch(UrlOf(package));
  ASSERT_EQ(user.Failures(), "");
  const auto page = platform::FindModuleResource(platform::kHtmlResourceType, 205);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(fetched.body, std::vector<std::uint8_t>(page.begin(), page.end()));
}

TEST_F(PasswordDialogRequestTest, RightPasswordServesTheDocument) {
  User user([](User& me) {
    if (HWND dialog = me.FindDialog()) {
      me.ExpectRefusal(dialog, "wrong");
      me.Enter(dialog, "Secret");
    }
  });
  const Fetched fetched = Fetch(UrlOf(package));
  ASSERT_EQ(user.Failures(), "");
  EXPECT_EQ(fetched.body, Bytes("<p>inside</p>"));
}

}  // namespace
