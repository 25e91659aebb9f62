#!/usr/bin/env bash
# Usage: zip_test.sh BUILD_DIR SOURCE_DIR VERSION URLMON_FETCH SCRATCH_DIR RUNNER...
# Makes the Windows zip of BUILD_DIR and uses it as a user does, under the
# build's Wine prefix (RUNNER... runs a Windows program there): unpack, register ambpp.dll with regsvr32, fetch a page
# of the bundled sample through the URL moniker layer, unregister.
set -euo pipefail
build=$1 source=$2 version=$3 fetch=$4 scratch=$5
shift 5
runner=("$@")

fail() {
  echo "zip_test: $*" >&2
  exit 1
}

win() {
  "${runner[@]}" "$@"
}

# The host's root is drive Z: under Wine.
windows_path() {
  local path=Z:$1
  echo "${path//\//\\}"
}

# The handler splits a URL at the first '.' that a '/' follows, and the
# build folder may have one in its path: the sample goes to a folder of its
# own whose path has none.
samples=$(mktemp -d /tmp/ambrel-zip-XXXXXX)
trap 'rm -rf "$samples"' EXIT
rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
zip=$scratch/ambrel-$version-windows.zip
[[ -f $zip ]] || fail "no $(basename "$zip") in $scratch"

(cd "$scratch" && cmake -E tar xf "$zip")
folder=$scratch/ambrel-$version-windows
unpacked=$(cd "$folder" && find . ! -type d ! -path './x64/*' | sort | xargs)
[[ $unpacked == "./README.md ./REGISTER.txt ./ambpp.dll ./ambrel.exe ./qzvopen.exe" ]] ||
  fail "the zip holds: $unpacked"
if [[ -d $folder/x64 ]]; then
  x64=$(cd "$folder/x64" && find . ! -type d | sort | xargs)
  [[ $x64 == "./ambpp.dll ./qzvopen.exe" ]] || fail "the zip's x64 folder holds: $x64"
fi
grep -q $'regsvr32 /u .*\r$' "$folder/REGISTER.txt" || fail "REGISTER.txt tells no unregistering"

shown=$(win "$folder/ambrel.exe" --version | tr -d '\r')
[[ $shown == "ambrel $version (content key fingerprint "* ]] || fail "ambrel.exe --version says: $shown"
win "$folder/ambrel.exe" pack "$(windows_path "$source/examples/sample")" \
  "$(windows_path "$samples/sample.amb")" >/dev/null

dll=$(windows_path "$folder/ambpp.dll")
handler_key='HKCR\PROTOCOLS\Handler\ambrel'
win regsvr32 /s "$dll" || fail "regsvr32 could not register $dll"
win reg query "$handler_key" >/dev/null 2>&1 || fail "registering wrote no $handler_key"
# The moniker layer reads "Z:" as a host and port, so the colon is escaped.
url="ambrel://Z%3A$samples/sample.amb/pages/care.htm"
fetched=$(win "$fetch" "$url" "$(windows_path "$samples/care.htm")" | tr -d '\r') || status=$?
win regsvr32 /u /s "$dll" || fail "regsvr32 could not unregister $dll"
[[ ${status:-0} -eq 0 ]] || fail "the fetch of $url failed"
[[ $fetched == text/html ]] || fail "the fetch of $url gave the type '$fetched'"
cmp "$samples/care.htm" "$source/examples/sample/pages/care.htm" ||
  fail "the fetch of $url gave other bytes than the sample's page"
if win reg query "$handler_key" >/dev/null 2>&1; then
  fail "unregistering left $handler_key"
fi
echo "zip_test: $(basename "$zip"), $(stat -c %s "$zip") bytes"
