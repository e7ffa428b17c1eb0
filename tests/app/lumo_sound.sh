#!/usr/bin/env bash
# The sound lumo hands the device is the ring's initial silence and then,
# sample for sample, the offline render of the same song image. The fixture
# song has no noise, so the comparison does not depend on random seeds.
source "$(dirname "$0")/support/display.bash"

image=$BUILD_DIR/app/fixture-song.img
reference=$WORK/reference.wav
"$BUILD_DIR/tools/tunepack" render "$image" -o "$reference" --seconds 4 --seed 1 >"$WORK/render.out" 2>&1 ||
  fail "tunepack render of the fixture song failed: $(cat "$WORK/render.out")"

start_lumo "$BUILD_DIR/app/lumo_fixture" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$WORK/played.raw"
wait_lumo 10
[ "$LUMO_STATUS" -eq 0 ] || fail "lumo ended with status $LUMO_STATUS: $(cat "$WORK/lumo.err")"
# The fixture player's song lasts 3 s from its start tick.
ended_at_song_length 3000 "playing to the disk driver"

python3 - "$WORK/played.raw" "$reference" <<'PY'
import sys, wave
played = open(sys.argv[1], "rb").read()
with wave.open(sys.argv[2]) as w:
    if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (2, 2, 44100):
        sys.exit("FAIL: the render is not 16-bit stereo at 44100 Hz")
    reference = w.readframes(w.getnframes())
ring = 65536
rate = 44100 * 4
if len(played) < ring + rate:
    sys.exit(f"FAIL: only {len(played)} bytes reached the device")
if any(played[:ring]):
    sys.exit("FAIL: the ring's first pass around is not silence")
stream = played[ring:]

def first_sound(data):
    # Whole frames of silence before the first sample that sounds.
    for i in range(0, len(data) - 3, 4):
        if data[i:i + 4] != b"\0\0\0\0":
            return i
    return len(data)

# The player may hand out a few passes of silence before play starts; the
# render starts with the song. Compare from each one's first sound.
s, r = first_sound(stream), first_sound(reference)
if r == len(reference):
    if any(stream):
        sys.exit("FAIL: the render is silent but the player is not")
    print("note: the fixture song renders as silence here; compared silence")
    sys.exit(0)
n = min(len(stream) - s, len(reference) - r, 2 * rate)
if n < 3 * rate // 2:
    sys.exit(f"FAIL: only {n / rate:.2f} s of the song reached the device")
a, b = stream[s:s + n], reference[r:r + n]
if a != b:
    i = next(k for k in range(0, n, 2) if a[k:k + 2] != b[k:k + 2])
    sys.exit(f"FAIL: the played sound departs from the render at byte {i} of the song "
             f"({i / rate:.3f} s): {a[i:i + 8].hex()} against {b[i:i + 8].hex()}")
print(f"played sound matches the render for {n / rate:.2f} s (silence before it: {s} bytes)")
PY
