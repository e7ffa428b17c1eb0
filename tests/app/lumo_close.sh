#!/usr/bin/env bash
# The window manager's close request (_NET_CLOSE_WINDOW, as a task bar sends
# it) and Alt+F4 each end lumo within 1 s with status 0, as releasing Escape
# does. A key that never reached the window manager is sent again; one that it
# took (its keyboard grab shows on lumo's window) must have closed lumo.
source "$(dirname "$0")/support/display.bash"
start_window_manager

# ends_within MS WHAT: lumo ends with status 0 at most MS ms after T0.
ends_within() {
  local limit=$1 what=$2
  while running && [ $(($(now_ms) - T0)) -le "$limit" ]; do sleep 0.01; done
  running && return 1
  local elapsed=$(($(now_ms) - T0))
  wait_lumo 0
  [ "$LUMO_STATUS" -eq 0 ] || fail "status $LUMO_STATUS after $what"
  [ "$elapsed" -le "$limit" ] || fail "ended $elapsed ms after $what"
  echo "$what ends lumo in $elapsed ms"
}

start_lumo "$BUILD_DIR/app/lumo"
running || fail "lumo ended before the close request"
T0=$(now_ms)
wmctrl -i -c "$LUMO_WID"
ends_within 1000 "the close request" || fail "lumo still runs 1 s after the close request"

start_lumo "$BUILD_DIR/app/lumo"
xdotool windowactivate --sync "$LUMO_WID"
# Watch what reaches lumo's window. The watcher listens once it reports a
# change of a property set on the window for that purpose.
keys=$WORK/keys.log
xev -id "$LUMO_WID" -event keyboard -event focus -event property >"$keys" 2>&1 &
STARTED_PIDS+=($!)
watching() {
  xprop -id "$LUMO_WID" -f _TUNEPACK_WATCH 8s -set _TUNEPACK_WATCH 1
  sleep 0.05
  grep -q PropertyNotify "$keys"
}
wait_until 10 "the key watcher did not start" watching

for attempt in 1 2 3; do
  running || fail "lumo ended before Alt+F4"
  seen=$(wc -l <"$keys")
  T0=$(now_ms)
  xdotool key alt+F4
  ends_within 1000 "Alt+F4 (try $attempt)" && exit 0
  since=$(tail -n +$((seen + 1)) "$keys")
  grep -q 'mode NotifyGrab' <<<"$since" && fail "the window manager took Alt+F4, but lumo still runs 1 s later"
  if grep -q 'keysym 0xffc1, F4' <<<"$since"; then
    echo "Alt+F4 try $attempt went to lumo, not to the window manager; again"
  else
    echo "Alt+F4 try $attempt did not reach the display; again"
  fi
done
fail "Alt+F4 never reached the window manager in 3 tries"
