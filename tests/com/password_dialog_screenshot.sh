#!/usr/bin/env bash
# Usage: password_dialog_screenshot.sh BUILD_DIR [OUTPUT.png]
# Shows the password dialog of the Windows build under Xvfb and Wine's X11
# driver and saves a picture of it (default BUILD_DIR/password-dialog.png).
# Needs Xvfb (xvfb), xwd (x11-apps) and xwdtopnm, pnmtopng (netpbm). Uses a
# Wine prefix of its own (BUILD_DIR/wineprefix-x11), since the test prefix
# runs the null driver.
set -eu
for tool in Xvfb xwd xwdtopnm pnmtopng wine wineserver; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
build_dir=$(cd "$1" && pwd)
output=${2:-$build_dir/password-dialog.png}
repo=$(cd "$(dirname "$0")/../.." && pwd)
tests_exe="$build_dir/tests/dialog_tests.exe"
work=$(mktemp -d)

export WINEPREFIX="$build_dir/wineprefix-x11" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the pipe.
exec 3<> >(:)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 10 display_number <&3
export DISPLAY=":$display_number"

"$repo/cmake/wine-run" "$WINEPREFIX" cmd /c exit
# With no window manager on the server, Wine draws the frame and caption
# itself, so that the picture shows them.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
wineserver -w
"$repo/cmake/wine-run" "$WINEPREFIX" "$tests_exe" --gtest_color=no \
  --gtest_also_run_disabled_tests --gtest_filter=PasswordDialog.DISABLED_StaysUpForAScreenshot \
  >"$work/test.log" 2>&1 &
test_pid=$!

# The dialog is up for about four seconds; wait until it is mapped, give the
# typed text a moment to be drawn, then capture it.
captured=
for _ in $(seq 50); do
  if xwd -silent -name "Password Required" -out "$work/probe.xwd" 2>/dev/null; then
    sleep 1
    xwd -silent -name "Password Required" -out "$work/dialog.xwd"
    captured=yes
    break
  fi
  sleep 0.2
done
status=0
wait "$test_pid" || status=$?
if [ -z "$captured" ]; then
  cat "$work/test.log" >&2
  echo "password dialog did not appear" >&2
  exit 1
fi
xwdtopnm "$work/dialog.xwd" 2>/dev/null | pnmtopng >"$output"
echo "saved $output"
exit "$status"
