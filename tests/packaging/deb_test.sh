#!/usr/bin/env bash
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION CONTENT_KEY SCRATCH_DIR
# Makes the .deb of BUILD_DIR, unpacks it into a scratch root as dpkg installs
# it, and runs the installed tool: its version, and the bundled sample packed
# and read back through the handler. The package type it installs is then
# registered as the system's triggers do, and the desktop's own tools name it
# for a package and ambrel's entry as its default.
set -euo pipefail
build=$1 source=$2 version=$3 key=$4 scratch=$5

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

# The handler splits a URL at the first '.' that a '/' follows, and the
# build folder may have one in its path: the sample goes to a folder of its
# own whose path has none.
samples=$(mktemp -d /tmp/ambrel-deb-XXXXXX)
trap 'rm -rf "$samples"' EXIT
rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
deb=$(echo "$scratch"/ambrel_"$version"_*.deb)
[[ -f $deb ]] || fail "no ambrel_${version}_*.deb in $scratch"

root=$scratch/root
dpkg -x "$deb" "$root"
expected="./usr/bin/ambrel
./usr/share/applications/ambrel.desktop
./usr/share/bash-completion/completions/ambrel
./usr/share/doc/ambrel/README.md
./usr/share/icons/hicolor/scalable/apps/ambrel.svg
./usr/share/icons/hicolor/scalable/mimetypes/application-x-ambrel-package.svg
./usr/share/man/man1/ambrel.1.gz
./usr/share/mime/packages/ambrel.xml"
installed=$(cd "$root" && find . ! -type d | sort)
[[ $installed == "$expected" ]] || fail "the package holds:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"

# The dependencies come from the libraries the tool links.
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libglib2.0-0 libstdc++6; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done

tool=$root/usr/bin/ambrel
shown=$("$tool" --version)
[[ $shown =~ ^ambrel\ ${version//./\\.}\ \(content\ key\ fingerprint\ [0-9a-f]{8}\)$ ]] ||
  fail "ambrel --version says: $shown"
key_text=${key#0x}
key_text=${key_text#0X}
[[ ${shown^^} != *"${key_text^^}"* ]] || fail "ambrel --version shows the content key: $shown"

"$tool" pack "$source/examples/sample" "$samples/sample.amb" >/dev/null
"$tool" get "ambrel://$samples/sample.amb" >"$samples/start.htm"
cmp "$samples/start.htm" "$source/examples/sample/index.htm" ||
  fail "the installed tool did not serve the sample's start page"

# The installed manual page is one that man reads.
MANWIDTH=80 man --local-file "$root/usr/share/man/man1/ambrel.1.gz" 2>/dev/null | grep -q 'ambrel get' ||
  fail "man cannot show the installed manual page"
# Registered as shared-mime-info's and desktop-file-utils' triggers register
# what a package installs, and looked up as a desktop does (gio, as GNOME's
# file manager): a package is of ambrel's type, which ambrel's entry opens.
desktop-file-validate "$root/usr/share/applications/ambrel.desktop" ||
  fail "the desktop entry is not valid"
grep -qx 'Exec=ambrel open %f' "$root/usr/share/applications/ambrel.desktop" ||
  fail "the desktop entry does not run 'ambrel open'"
update-mime-database "$root/usr/share/mime" >/dev/null 2>&1 || fail "update-mime-database refuses the package type"
update-desktop-database "$root/usr/share/applications"
empty=$scratch/empty
mkdir -p "$empty"
desktop() {
  XDG_CURRENT_DESKTOP=GNOME XDG_DATA_DIRS=$root/usr/share XDG_DATA_HOME=$empty \
    XDG_CONFIG_HOME=$empty XDG_CONFIG_DIRS=$empty "$@"
}
type=$(desktop xdg-mime query filetype "$samples/sample.amb")
[[ $type == application/x-ambrel-package ]] || fail "xdg-mime names a package's type $type"
cp "$samples/sample.amb" "$samples/SAMPLE.QZV"
type=$(desktop xdg-mime query filetype "$samples/SAMPLE.QZV")
[[ $type == application/x-ambrel-package ]] || fail "xdg-mime names an upper-case .QZV's type $type"
default=$(desktop xdg-mime query default application/x-ambrel-package)
[[ $default == ambrel.desktop ]] || fail "xdg-mime names the type's default $default"

echo "deb_test: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
