#!/usr/bin/env bash
# The real program on a private display: started plainly its window stays
# hidden while the page loads; shown, it is 440 x 620 and cannot be resized,
# the page calls a command through the bridge, closing the window hides it
# while the process stays, and nothing critical is logged. A screenshot of the
# screen is kept in the artifact folder.
#
#   smoke.sh <dravik program> <x11_close helper> <artifact folder>
set -u
program=$1 closer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "${DRAVIK_SMOKE_INSIDE:-}" != 1 ]; then
  export DRAVIK_SMOKE_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$program" "$closer" "$artifacts"
fi

fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }

# The main window: the largest viewable window titled "dravik" (the small
# ones are the tray icon's and the application's own).
find_window() {
  xwininfo -root -children 2>/dev/null | awk '/"dravik"/ {print $1}' | while read -r id; do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    echo "$info" | grep -q 'Map State: IsViewable' || continue
    w=$(echo "$info" | awk '/Width:/ {print $2}'); h=$(echo "$info" | awk '/Height:/ {print $2}')
    [ "$w" -ge 64 ] && [ "$h" -ge 64 ] && echo "$((w * h)) $id $w $h"
  done | sort -n | tail -1
}

wait_for_line() {  # <file> <text>
  for _ in $(seq 1 300); do
    grep -q "$2" "$1" && return 0
    kill -0 "$pid" 2>/dev/null || fail "dravik ended early: $(cat "$1")"
    sleep 0.2
  done
  return 1
}

# First start: the window is made hidden, and its page runs all the same.
hidden_log=$artifacts/dravik-hidden.stderr.txt
DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$hidden_log" &
pid=$!
wait_for_line "$hidden_log" "page called view" || fail "the hidden window's page never called view"
sleep 0.5
window=$(find_window)
[ -z "$window" ] || fail "the window is shown at start: $window"
kill -TERM "$pid"; wait "$pid" || fail "dravik ended badly on SIGTERM"
cat "$hidden_log" >&2
echo "started hidden; the page called view"

# Second start, shown.
log=$artifacts/dravik.stderr.txt
DRAVIK_TRACE_BRIDGE=1 DRAVIK_SHOW_WINDOW=1 "$program" 2> "$log" &
pid=$!

window=""
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || fail "dravik ended early: $(cat "$log")"
  window=$(find_window)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "no window titled dravik appeared"
read -r _ id width height <<< "$window"
echo "window $id: ${width} x ${height}"
[ "$width" = 440 ] && [ "$height" = 620 ] || fail "the window is ${width} x ${height}, not 440 x 620"

wait_for_line "$log" "page called view" || fail "the page never called view"
hints=$(xprop -id "$id" WM_NORMAL_HINTS)
echo "$hints" | grep -q "minimum size: 440 by 620" && echo "$hints" | grep -q "maximum size: 440 by 620" \
  || fail "the window can be resized: $hints"
echo "the page called view through the bridge"
sleep 1  # let the page paint before the picture
import -window root "$artifacts/screenshot.png" || fail "no screenshot"

"$closer" "$id" || fail "could not ask the window to close"
for _ in $(seq 1 150); do
  xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsUnMapped' && break
  sleep 0.2
done
xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsUnMapped' || fail "closing did not hide the window"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "closing the window ended the process"
echo "closing hid the window; the process goes on"

kill -TERM "$pid"
wait "$pid"
status=$?
[ "$status" = 0 ] || fail "dravik ended with status $status on SIGTERM"
cat "$log" >&2  # run_display.sh checks it for criticals
echo "smoke test passed"
