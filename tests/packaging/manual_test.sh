#!/usr/bin/env bash
# Usage: manual_test.sh TOOL MANUAL
# The manual page formats without a warning, and it names the same commands,
# and for each command the same options, as the tool's help texts.
set -euo pipefail
tool=$1 manual=$2
status=0

fail() {
  echo "manual_test: $*" >&2
  status=1
}

warnings=$(groff -ww -z -man "$manual" 2>&1)
[[ -z $warnings ]] || fail "groff warns:"$'\n'"$warnings"
warnings=$(MANWIDTH=80 man --warnings --local-file "$manual" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warns:"$'\n'"$warnings"

# The text of one section (.SH) or command section (.SS) of the manual, with
# its escaped hyphens as plain ones.
section() {
  awk -v heading="$1" '/^\.S[HS] / { inside = ($2 == heading) } inside' "$manual" | sed 's/\\-/-/g'
}

options_in() {
  grep -o -- '--[a-z][a-z-]*' | grep -vx -- '--help' | sort -u || true
}

help_commands=$("$tool" --help | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' | sort)
manual_commands=$(sed -n 's/^\.SS //p' "$manual" | sort)
[[ $help_commands == "$manual_commands" ]] ||
  fail "commands in --help:"$'\n'"$help_commands"$'\n'"in the manual:"$'\n'"$manual_commands"

for command in $help_commands; do
  help_options=$("$tool" "$command" --help | options_in)
  manual_options=$(section "$command" | options_in)
  [[ $help_options == "$manual_options" ]] ||
    fail "ambrel $command: options in --help: ${help_options//$'\n'/ }; in the manual: ${manual_options//$'\n'/ }"
done

for option in --help --version; do
  section OPTIONS | grep -q -- "^\.[A-Z]* $option" || fail "OPTIONS does not describe $option"
done
for heading in SYNOPSIS DESCRIPTION URLS "EXIT" EXAMPLES; do
  [[ -n $(section "$heading") ]] || fail "no section $heading"
done
exit $status
