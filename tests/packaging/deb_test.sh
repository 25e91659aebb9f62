#!/usr/bin/env bash
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR VERSION CONTENT_KEY SCRATCH_DIR
# Makes the .deb of BUILD_DIR, unpacks it into a scratch root as dpkg installs
# it, and runs the installed tool: its version, and the bundled sample packed
# and read back through the handler.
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
./usr/share/bash-completion/completions/ambrel
./usr/share/doc/ambrel/README.md
./usr/share/man/man1/ambrel.1.gz"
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
echo "deb_test: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
