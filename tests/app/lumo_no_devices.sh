#!/usr/bin/env bash
# Without a sound device lumo still shows its window and ends, status 0, at
# the song's length; without a display it says so in one line and ends with
# status 1.
source "$(dirname "$0")/support/display.bash"

start_lumo "$BUILD_DIR/app/lumo_fixture" SDL_AUDIODRIVER=no-such-driver
wait_lumo 10
[ "$LUMO_STATUS" -eq 0 ] || fail "status $LUMO_STATUS without a sound device"
ended_at_song_length 3000 "without a sound device"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy "$BUILD_DIR/app/lumo" >"$WORK/out" 2>"$WORK/err" || status=$?
[ "$status" -eq 1 ] || fail "status $status without a display"
[ ! -s "$WORK/out" ] || fail "wrote to stdout without a display: $(cat "$WORK/out")"
[ "$(wc -l <"$WORK/err")" -eq 1 ] && grep -q 'display' "$WORK/err" ||
  fail "without a display, stderr is not one line naming it: $(cat "$WORK/err")"
echo "no sound device: ends after $LUMO_ELAPSED_MS ms; no display: $(cat "$WORK/err")"
