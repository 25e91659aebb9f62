// The modal dialog that asks the user for a package's password. It checks
// the typed text itself and ends only when the text is right or the user
// gives up. Windows only.
#pragma once

#include <windows.h>

#include "codec/text_buffer.h"

// The dialog template and its edit field.
inline constexpr int kPasswordDialogId = 201;
inline constexpr int kPasswordFieldId = 201;

// The data of one dialog, built by ShowPasswordDialog and kept with the
// dialog's own window for as long as the dialog is up.
struct PasswordPrompt {
  HWND window = nullptr;
  NarrowBuffer expectedPassword;
};

// Runs the dialog with `owner` (may be null) as its owner window and returns
// IDOK (1) when the right password was typed, IDCANCEL (2) when the user gave
// up, -1 when the dialog cannot be created.
int ShowPasswordDialog(const char* expectedPassword, HWND owner);

INT_PTR CALLBACK PasswordDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Ends the dialog with IDOK when its field holds the expected password
// (spaces around it ignored); otherwise beeps, says "Invalid password" and
// leaves the dialog open for another try.
void OnOk(const PasswordPrompt& prompt);

// Moves `window` to the middle of the primary screen.
void CenterOnScreen(HWND window);

// The prompt of the module's request policy: the dialog,
// owned by the window that has the keyboard focus in the calling thread.
int AskForPasswordWithDialog(const char* expectedPassword);
