#!/usr/bin/env bash
# Usage: completion_test.sh TOOL COMPLETION
# What the bash completion offers, read from the tool's help texts, for a table
# of command lines typed so far.
set -euo pipefail
tool=$(realpath "$1") completion=$(realpath "$2")
PATH=$(dirname "$tool"):$PATH
# shellcheck source=/dev/null
source "$completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir books
touch book.amb
status=0

# expect "WORDS TYPED" "OFFERED": the last word is the one being completed.
expect() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _ambrel
  local offered
  offered=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  if [[ $offered != "$2" ]]; then
    echo "completion_test: '$1' offers '$offered', expected '$2'" >&2
    status=1
  fi
}

commands=$(ambrel --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' | sort | xargs)
expect "ambrel " "$(printf '%s\n' $commands --help --version | sort | xargs)"
expect "ambrel ro" "roundtrip"
expect "ambrel pack books book.amb --" "--dereference --encode --password-file --start --strict --version"
expect "ambrel pack books book.amb --encode " "both compress none scramble"
expect "ambrel pack books book.amb --encode s" "scramble"
expect "ambrel extract book.amb books --f" "--force"
expect "ambrel get --out-dir " "books"
expect "ambrel cat book.amb index.htm --password-file b" "book.amb books"
expect "ambrel serve --port " ""
expect "ambrel ls b" "book.amb books"
exit $status
