#!/usr/bin/env bash
# lumo answers --help and --version without a display or sound, and refuses
# any other argument with status 2 before it opens a window.
set -euo pipefail
lumo="$1/app/lumo"
fail() { echo "FAIL: $*"; exit 1; }
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$lumo" --version)
[[ "$version" =~ ^lumo\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version printed '$version'"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$lumo" --help)
grep -q '^Usage: lumo' <<<"$help" || fail "--help printed no usage line: $help"

for args in "song.img" "--verbose" "--version extra" "-h"; do
  status=0
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY "$lumo" $args >/dev/null 2>"${TMPDIR:-/tmp}/lumo-args.$$" || status=$?
  err=$(cat "${TMPDIR:-/tmp}/lumo-args.$$"); rm -f "${TMPDIR:-/tmp}/lumo-args.$$"
  [ "$status" -eq 2 ] || fail "'lumo $args' ended with status $status"
  grep -q "unexpected argument" <<<"$err" || fail "'lumo $args' said: $err"
done
echo "lumo: $version; other arguments refused"
