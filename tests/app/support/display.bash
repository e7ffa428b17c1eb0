# Shared by the end-to-end checks of lumo: a virtual display of 1024 x 768,
# optionally a window manager, and helpers to start the player and wait on it.
# Sourced with the build directory and the source directory as $1 and $2.
set -euo pipefail

# Under the sanitizer build the display and message-bus libraries keep a few
# allocations until exit; leak checks are for our own code, which the unit
# tests cover, so the player runs without them here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)
WORK=$(mktemp -d)
STARTED_PIDS=()
cleanup() {
  local i
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do kill "${STARTED_PIDS[i]}" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# within SECONDS COMMAND...: polls COMMAND until it succeeds, at most SECONDS;
# wait_until SECONDS WHAT COMMAND... fails with "WHAT after SECONDS s" if it
# never does. The limits are generous: a loaded machine or the sanitizer build
# is slow, and the checks must pass every time; what they measure they time
# themselves.
within() {
  local limit_ms=$(($1 * 1000)) start
  shift
  start=$(now_ms)
  until "$@"; do
    [ $(($(now_ms) - start)) -lt "$limit_ms" ] || return 1
    sleep 0.02
  done
}

wait_until() {
  local seconds=$1 what=$2
  shift 2
  within "$seconds" "$@" || fail "$what after $seconds s"
}

# Each check runs on a virtual display of its own; it skips (77) only when
# there is no X server to make one with. The server takes the first free
# display number itself and writes it once it accepts connections: checks
# that start at once, here or elsewhere on the machine, never pick the same
# number, as they may when each reads the lock files and then starts a server.
# It lets in only clients with its cookie, and does not reset when the last
# one leaves: a stranger's client coming and going (one that takes this
# display for its own) would otherwise reset it under the next connection.
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
export XAUTHORITY=$WORK/xauthority
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The server loads every cookie in the file, whatever display it names.
xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -noreset -nolisten tcp -screen 0 1024x768x24 \
  3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
STARTED_PIDS+=("$XVFB_PID")
display_ready() {
  kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb ended: $(cat "$WORK/xvfb.log")"
  grep -q '^[0-9]' "$WORK/display" 2>/dev/null
}
wait_until 30 "the virtual display did not start" display_ready
export DISPLAY=:$(head -n1 "$WORK/display")
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

window_manager_alive() {
  kill -0 "$WM_PID" 2>/dev/null ||
    fail "openbox ended: $(cat "$WORK/openbox.log") (display $DISPLAY, Xvfb $(kill -0 "$XVFB_PID" 2>/dev/null && echo runs || echo ended): $(cat "$WORK/xvfb.log"))"
}

# openbox names its theme on the root window once its start-up is done. It
# claims the screen (_NET_SUPPORTING_WM_CHECK) well before that, and a window
# mapped in between may never be shown.
theme_loaded() {
  window_manager_alive
  xprop -root _OB_THEME 2>/dev/null | grep -q ' = "'
}

probe_window() { xdotool search --name "^$PROBE_NAME\$" 2>/dev/null | head -n1; }

# The window manager framed and showed the probe (it sets WM_STATE to Normal
# when it does), so it handles map requests.
probe_managed() {
  window_manager_alive
  local wid
  wid=$(probe_window)
  [ -n "$wid" ] && xprop -id "$wid" WM_STATE 2>/dev/null | grep -q 'window state: Normal'
}

probe_gone() { [ -z "$(probe_window)" ]; }

# Starts openbox and waits until it manages windows: its start-up done, and a
# probe window mapped, framed and gone again before the window under test. A
# probe it has not shown within a few seconds is made anew, in case its map
# request came too early.
start_window_manager() {
  openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
  WM_PID=$!
  STARTED_PIDS+=("$WM_PID")
  wait_until 30 "openbox did not finish starting" theme_loaded
  PROBE_NAME=tunepack-probe-$$
  local try probe shown=0
  for try in 1 2 3 4 5 6; do
    xev -name "$PROBE_NAME" -geometry 16x16+0+0 -event structure >/dev/null 2>&1 &
    probe=$!
    within 5 probe_managed && shown=1
    kill "$probe"
    wait "$probe" 2>/dev/null || true
    wait_until 10 "the probe window stayed" probe_gone
    [ "$shown" -eq 1 ] && return 0
  done
  fail "openbox did not show a probe window in $try tries"
}

# start_lumo BINARY [VAR=VALUE...]: starts the player with the given
# environment (SDL_AUDIODRIVER=dummy unless given), sets LUMO_PID, LUMO_WID
# and LUMO_SHOWN (when the window was seen).
start_lumo() {
  local binary=$1
  shift
  env SDL_AUDIODRIVER=dummy "$@" "$binary" 2>"$WORK/lumo.err" &
  LUMO_PID=$!
  STARTED_PIDS+=("$LUMO_PID")
  LUMO_START=$(now_ms)
  LUMO_WID=""
  while [ $(($(now_ms) - LUMO_START)) -lt 30000 ]; do
    LUMO_WID=$(xdotool search --onlyvisible --name '^Tarnwyn - Lumo$' 2>/dev/null | head -n1 || true)
    if [ -n "$LUMO_WID" ]; then
      LUMO_SHOWN=$(now_ms)
      return 0
    fi
    if ! kill -0 "$LUMO_PID" 2>/dev/null; then
      wait "$LUMO_PID" 2>/dev/null || true
      fail "lumo ended before its window showed: $(cat "$WORK/lumo.err")"
    fi
    sleep 0.02
  done
  fail "lumo's window did not show after 30 s"
}

running() { kill -0 "$LUMO_PID" 2>/dev/null; }

# wait_lumo SECONDS: waits for the player to end, at most that long; sets
# LUMO_STATUS and LUMO_ELAPSED_MS (since start_lumo).
wait_lumo() {
  local limit_ms=$(($1 * 1000)) waited=0
  while running; do
    [ "$waited" -ge "$limit_ms" ] && fail "lumo still runs after $1 s"
    sleep 0.02
    waited=$((waited + 20))
  done
  LUMO_STATUS=0
  wait "$LUMO_PID" || LUMO_STATUS=$?
  LUMO_ELAPSED_MS=$(($(now_ms) - LUMO_START))
}

# ended_at_song_length MS WHAT: after wait_lumo, the player ended at the
# song's length: not before MS from its start, and at most 3 s late counted
# from its window showing (the clock starts after the window, and a busy
# machine slows both the start and the end).
ended_at_song_length() {
  local late=$((LUMO_START + LUMO_ELAPSED_MS - LUMO_SHOWN - $1))
  [ "$LUMO_ELAPSED_MS" -ge "$1" ] && [ "$late" -le 3000 ] ||
    fail "ended after $LUMO_ELAPSED_MS ms ($late ms late counted from the window) $2, not at the song's length of $1 ms"
}

# window_geometry: prints "X Y WIDTH HEIGHT" of lumo's window.
window_geometry() {
  xwininfo -id "$LUMO_WID" | awk '
    /Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /Width:/ {w = $NF} /Height:/ {h = $NF}
    END {print x, y, w, h}'
}
