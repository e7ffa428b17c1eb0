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
SCRIPT=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)/$(basename "${BASH_SOURCE[1]}")

# Run the whole check inside its own virtual display; skip (77) only when
# there is no X server to make one with.
if [ -z "${LUMO_CHECK_DISPLAY:-}" ]; then
  if ! command -v Xvfb >/dev/null || ! command -v xvfb-run >/dev/null; then
    echo "SKIP: Xvfb is not installed"
    exit 77
  fi
  export LUMO_CHECK_DISPLAY=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$SCRIPT" "$BUILD_DIR" "$SOURCE_DIR"
fi

# The server may still be coming up when the script starts; wait until it
# answers rather than let the player find no display.
for _ in $(seq 100); do
  xprop -root >/dev/null 2>&1 && break
  sleep 0.05
done

WORK=$(mktemp -d)
STARTED_PIDS=()
cleanup() {
  for pid in "${STARTED_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts openbox and waits until it manages the screen.
start_window_manager() {
  openbox --sm-disable >/dev/null 2>&1 &
  STARTED_PIDS+=($!)
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.05
  done
  fail "openbox did not start"
}

# start_lumo BINARY [VAR=VALUE...]: starts the player with the given
# environment (SDL_AUDIODRIVER=dummy unless given), sets LUMO_PID and LUMO_WID.
start_lumo() {
  local binary=$1
  shift
  # A display that refuses the player's very first connection gets one more
  # try; a display that stays unreachable still fails the check.
  local attempt
  for attempt in 1 2; do
    start_lumo_once "$binary" "$@" && return 0
    grep -q 'no display' "$WORK/lumo.err" && [ "$attempt" -eq 1 ] || break
    sleep 0.5
  done
  fail "lumo ended before its window showed: $(cat "$WORK/lumo.err")"
}

start_lumo_once() {
  local binary=$1
  shift
  env SDL_AUDIODRIVER=dummy "$@" "$binary" 2>"$WORK/lumo.err" &
  LUMO_PID=$!
  STARTED_PIDS+=("$LUMO_PID")
  LUMO_START=$(date +%s%N)
  LUMO_WID=""
  for _ in $(seq 200); do
    LUMO_WID=$(xdotool search --onlyvisible --name '^Tarnwyn - Lumo$' 2>/dev/null | head -n1 || true)
    [ -n "$LUMO_WID" ] && return 0
    if ! kill -0 "$LUMO_PID" 2>/dev/null; then
      wait "$LUMO_PID" 2>/dev/null || true
      return 1
    fi
    sleep 0.05
  done
  fail "lumo's window did not show"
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
  LUMO_ELAPSED_MS=$((($(date +%s%N) - LUMO_START) / 1000000))
}

# window_geometry: prints "X Y WIDTH HEIGHT" of lumo's window.
window_geometry() {
  xwininfo -id "$LUMO_WID" | awk '
    /Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /Width:/ {w = $NF} /Height:/ {h = $NF}
    END {print x, y, w, h}'
}
