#!/usr/bin/env bash
# The build-time embedder: the song image, the length and the picture, in that
# order, in the array it writes; a clear error naming the bad input and no
# output file otherwise.
set -euo pipefail
BUILD_DIR=$1
embed=$BUILD_DIR/app/lumo_embed
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

printf 'IMG' >"$work/song.img"
printf 'BMxy' >"$work/pic.bmp"
printf '1234\n' >"$work/length.txt"

"$embed" "$work/out.cpp" "$work/song.img" @"$work/length.txt" "$work/pic.bmp"
# I M G, 1234 as 32-bit little endian (210 4 0 0), B M x y.
grep -q '73, 77, 71, 210, 4, 0, 0, 66, 77, 120, 121,' "$work/out.cpp" || fail "data not in order: $(cat "$work/out.cpp")"
grep -q 'kEmbeddedImageBytes = 3;' "$work/out.cpp" || fail "image size missing"
grep -q 'kEmbeddedPictureBytes = 4;' "$work/out.cpp" || fail "picture size missing"

expect_error() {  # WHAT-THE-MESSAGE-NAMES ARGS...
  local names=$1 status=0
  shift
  rm -f "$work/bad.cpp"
  "$embed" "$work/bad.cpp" "$@" 2>"$work/err" || status=$?
  [ "$status" -ne 0 ] || fail "embed $* succeeded"
  grep -q -- "$names" "$work/err" || fail "embed $*: message does not name $names: $(cat "$work/err")"
  [ ! -e "$work/bad.cpp" ] && [ ! -e "$work/bad.cpp.tmp" ] || fail "embed $* left a file behind"
}
expect_error "$work/missing.img" "$work/missing.img" 1000 "$work/pic.bmp"
expect_error "$work/missing.bmp" "$work/song.img" 1000 "$work/missing.bmp"
expect_error "$work/song.img: not a BMP" "$work/song.img" 1000 "$work/song.img"
expect_error '"12x"' "$work/song.img" 12x "$work/pic.bmp"
expect_error '"0"' "$work/song.img" 0 "$work/pic.bmp"
expect_error "$work/nolength" "$work/song.img" @"$work/nolength" "$work/pic.bmp"
echo "embedder writes its inputs in order and refuses bad ones"
