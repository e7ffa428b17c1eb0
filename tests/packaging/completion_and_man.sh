#!/usr/bin/env bash
# The bash completion offers tunepack's commands, each command's options and
# the files each takes; the man pages have a section for every command.
set -euo pipefail
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool=$build/tools/tunepack
# shellcheck source=/dev/null
source "$source/packaging/tunepack.bash-completion"
cd "$work"
mkdir songs
touch a.img b.toml c.wav d.flac e.txt
complete_words() {
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tunepack 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*' gave '$got', not '$want'"
}
expect "render" re
expect "events info pack play render unpack" ""
expect "--verbose --version" --ver
expect "--bits" render --bi
expect "--format" -q render a.img --fo
expect "16 24 32f" render a.img --bits ""
expect "flac raw wav" render a.img --format ""
expect "a.img b.toml songs" render ""
expect "a.img b.toml songs" info ""
expect "b.toml songs" pack ""
expect "a.img songs" unpack ""
expect "c.wav d.flac songs" render a.img -o ""
expect "songs" unpack a.img -o ""
expect "--json" info --js

commands=$("$tool" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')
for command in $commands; do
  grep -q "^\.SS $command\$" "$build/man/tunepack.1" || fail "tunepack.1 has no section for $command"
done
grep -q '^\.SH "\?EXAMPLES' "$build/man/tunepack.1" || fail "tunepack.1 has no examples"
grep -q -- '--version' "$build/man/lumo.1" || fail "lumo.1 does not name --version"
MANWIDTH=80 man -l "$build/man/tunepack.1" 2>&1 | grep -q 'tunepack render' || fail "tunepack.1 does not read as a page"
echo "completion and man pages: $(echo "$commands" | wc -l) commands"
