#include "com/password_dialog.h"

#include <cstring>

#include "package/password_prompt.h"

namespace {

constexpr int kTypedTextCapacity = 261;
constexpr int kTypedTextReadSize = 260;

// The module that holds this code: the DLL when the dialog runs inside it, a
// program that links the dialog in otherwise. Its resources carry the
// template.
HINSTANCE ModuleOfThisCode() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&PasswordDialogProc), &module)) {
    return nullptr;
  }
  return module;
}

// Each dialog keeps its own prompt in its window, so that a dialog opened
// from another one's message loop cannot check against the wrong password.
bool AttachPrompt(HWND window, PasswordPrompt* prompt) {
  SetLastError(ERROR_SUCCESS);
  const LONG_PTR previous =
      SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(prompt));
  return previous != 0 || GetLastError() == ERROR_SUCCESS;
}

PasswordPrompt* AttachedPrompt(HWND window) {
  return reinterpret_cast<PasswordPrompt*>(GetWindowLongPtrA(window, DWLP_USER));
}

// Reads the field, drops the spaces around the text and compares; the text
// leaves no copy behind.
bool FieldHoldsPassword(HWND window, const NarrowBuffer& expectedPassword) {
  NarrowBuffer typed(kTypedTextCapacity);
  GetDlgItemTextA(window, kPasswordFieldId, typed.Text(), kTypedTextReadSize);
  const char* text = TrimSpaces(typed.Text());
  const bool matches =
      text != nullptr && *text != '\0' && std::strcmp(text, expectedPassword.Text()) == 0;
  Scrub(typed);
  return matches;
}

void RefuseTry(HWND window) {
  MessageBeep(MB_ICONHAND);
  MessageBoxA(window, "Invalid password", nullptr, MB_ICONHAND);
}

INT_PTR OnInitDialog(HWND window, LPARAM lParam) {
  auto* prompt = reinterpret_cast<PasswordPrompt*>(lParam);
  if (prompt == nullptr || !AttachPrompt(window, prompt)) {
    // Without its prompt the dialog could accept nothing.
    EndDialog(window, -1);
    return TRUE;
  }
  prompt->window = window;
  CenterOnScreen(window);
  // TRUE: the system puts the focus on the first tab stop, the edit field.
  return TRUE;
}

void OnCommand(HWND window, WPARAM wParam) {
  if (HIWORD(wParam) != BN_CLICKED) return;
  switch (LOWORD(wParam)) {
    case IDOK:
      if (const PasswordPrompt* prompt = AttachedPrompt(window)) OnOk(*prompt);
      break;
    case IDCANCEL:
      EndDialog(window, IDCANCEL);
      break;
    default:
      break;
  }
}

}  // namespace

int ShowPasswordDialog(const char* expectedPassword, HWND owner) {
  const HINSTANCE module = ModuleOfThisCode();
  if (module == nullptr) return -1;
  PasswordPrompt prompt;
  prompt.expectedPassword.Assign(expectedPassword);
  const INT_PTR result = DialogBoxParamA(module, MAKEINTRESOURCEA(kPasswordDialogId), owner,
                                         &PasswordDialogProc, reinterpret_cast<LPARAM>(&prompt));
  return static_cast<int>(result);
}

INT_PTR CALLBACK PasswordDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog(window, lParam);
    case WM_COMMAND:
      OnCommand(window, wParam);
      return FALSE;
    default:
      return FALSE;
  }
}

void OnOk(const PasswordPrompt& prompt) {
  if (FieldHoldsPassword(prompt.window, prompt.expectedPassword)) {
    EndDialog(prompt.window, IDOK);
  } else {
    // The field keeps what was typed, so the user can mend it and try again.
    RefuseTry(prompt.window);
  }
}

void CenterOnScreen(HWND window) {
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  RECT rect;
  if (!GetWindowRect(window, &rect)) return;
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // Integer division truncates toward zero: a window wider than the screen
  // gets a negative position, centred all the same.
  MoveWindow(window, (screenWidth - width) / 2, (screenHeight - height) / 2, width, height, FALSE);
}

int AskForPasswordWithDialog(const char* expectedPassword) {
  return ShowPasswordDialog(expectedPassword, GetFocus());
}
