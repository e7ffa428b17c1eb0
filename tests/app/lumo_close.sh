#!/usr/bin/env bash
# A close request (Alt+F4 through the window manager) ends lumo at once with
# status 0, as releasing Escape does.
source "$(dirname "$0")/support/display.bash"
start_window_manager
start_lumo "$BUILD_DIR/app/lumo"
sleep 0.3
xdotool windowactivate --sync "$LUMO_WID"
running || fail "lumo ended early"
t0=$(date +%s%N)
xdotool key alt+F4
wait_lumo 5
elapsed=$((($(date +%s%N) - t0) / 1000000))
[ "$LUMO_STATUS" -eq 0 ] || fail "status $LUMO_STATUS after the close request"
[ "$elapsed" -le 1000 ] || fail "ended $elapsed ms after the close request"
echo "close request ends lumo in $elapsed ms"
