#!/usr/bin/env bash
# lumo carries songs/lumo as the tool packs it now: the image, its length in
# milliseconds (32-bit little endian) and the picture, one after another in
# the program's data. Packing afresh here also catches a lumo that was not
# rebuilt after an edit of the song.
set -euo pipefail
BUILD_DIR=$1
SOURCE_DIR=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

if grep -q '^LUMO_IMAGE:FILEPATH=.' "$BUILD_DIR/CMakeCache.txt"; then
  echo "lumo is built with another song image (LUMO_IMAGE); nothing to check"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$BUILD_DIR/tools/tunepack" pack "$SOURCE_DIR/songs/lumo/song.toml" -o "$work/song.img" \
  --length-out "$work/length.txt" 2>"$work/pack.err" || fail "pack failed: $(cat "$work/pack.err")"
picture=$(head -n1 "$BUILD_DIR/app/lumo-picture.path")

python3 - "$BUILD_DIR/app/lumo" "$work/song.img" "$work/length.txt" "$picture" <<'PY' || exit 1
import struct, sys
binary, image, length, picture = (open(p, "rb").read() for p in sys.argv[1:])
expected = image + struct.pack("<I", int(length)) + picture
where = binary.find(expected)
if where < 0:
    found = binary.find(image)
    why = "the song image is not in it" if found < 0 else "the image is in it, but not followed by its length and the picture"
    sys.exit(f"FAIL: {sys.argv[1]} does not carry the packed songs/lumo: {why}")
if binary.find(expected, where + 1) >= 0:
    sys.exit(f"FAIL: {sys.argv[1]} carries the song data twice")
print(f"lumo carries the packed song ({len(image)} bytes), {int(length)} ms and the picture ({len(picture)} bytes)")
PY
