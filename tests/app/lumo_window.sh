#!/usr/bin/env bash
# lumo's window under a window manager: its title, class and always-on-top
# state, its place in the middle of the usable screen, the picture it shows,
# a drag by a left-button press anywhere, and Escape ending it on release.
source "$(dirname "$0")/support/display.bash"
start_window_manager
start_lumo "$BUILD_DIR/app/lumo"
# The window manager takes the always-on-top request as it manages the window.
above() { xprop -id "$LUMO_WID" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
within 10 above || fail "not above: $(xprop -id "$LUMO_WID" _NET_WM_STATE)"

props=$(xprop -id "$LUMO_WID")
grep -q '^WM_NAME(STRING) = "Tarnwyn - Lumo"$' <<<"$props" || fail "title: $(grep WM_NAME <<<"$props")"
grep -q '^WM_CLASS(STRING) = "Tarnwyn::Tunepack", "Tarnwyn::Tunepack"$' <<<"$props" ||
  fail "class: $(grep WM_CLASS <<<"$props")"

# Centred on the work area the window manager reports.
read -r ax ay aw ah < <(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g' | awk '{print $1, $2, $3, $4}')
read -r x y w h < <(window_geometry)
[ "$w $h" = "165 100" ] || fail "window is $w x $h"
[ "$x $y" = "$((ax + (aw - 165) / 2)) $((ay + (ah - 100) / 2))" ] ||
  fail "window at $x,$y on a work area $ax,$ay ${aw}x$ah"

# The screen shows the picture, pixel for pixel, where the window is.
picture=$(head -n1 "$BUILD_DIR/app/lumo-picture.path")
# The window may show before its first paint.
shows_picture() {
  import -window root "$WORK/screen.png"
  convert "$WORK/screen.png" -crop "165x100+$x+$y" +repage "$WORK/window.png"
  differing=$(compare -metric AE "$WORK/window.png" "$picture" null: 2>&1 || true)
  [ "$differing" = "0" ]
}
within 10 shows_picture || fail "$differing pixels of the window differ from the picture"

# A press in the middle of the picture drags the whole window.
xdotool mousemove $((x + 120)) $((y + 60)) mousedown 1
for step in 1 2 3 4 5; do
  xdotool mousemove $((x + 120 + 20 * step)) $((y + 60 + 12 * step))
  sleep 0.05
done
xdotool mouseup 1
dragged() {
  read -r nx ny _ _ < <(window_geometry)
  [ "$nx $ny" = "$((x + 100)) $((y + 60))" ]
}
within 10 dragged || fail "dragged from $x,$y to $nx,$ny, not by 100,60"

# Escape pressed, and any other key released, leave it running; releasing
# Escape ends it at once with status 0.
xdotool windowfocus --sync "$LUMO_WID"
xdotool keydown Escape
sleep 0.5
running || fail "lumo ended on pressing Escape"
xdotool key a
sleep 0.3
running || fail "lumo ended on another key"
t0=$(now_ms)
xdotool keyup Escape
wait_lumo 5
elapsed=$(($(now_ms) - t0))
[ "$LUMO_STATUS" -eq 0 ] || fail "status $LUMO_STATUS after Escape"
[ "$elapsed" -le 1000 ] || fail "ended $elapsed ms after Escape was released"
echo "window facts, picture, drag and Escape hold"
