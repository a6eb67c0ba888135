#!/usr/bin/env bash
# The real program on a private display: its window appears at 440 x 620, the
# page calls a command through the bridge, closing the window hides it while
# the process stays, and nothing critical is logged. A screenshot of the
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

log=$artifacts/dravik.stderr.txt
DRAVIK_TRACE_BRIDGE=1 DRAVIK_SHOW_WINDOW=1 "$program" 2> "$log" &
pid=$!

# The main window: the largest viewable top-level window titled "dravik".
find_window() {
  xwininfo -root -children 2>/dev/null | awk '/"dravik"/ {print $1}' | while read -r id; do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    echo "$info" | grep -q 'Map State: IsViewable' || continue
    w=$(echo "$info" | awk '/Width:/ {print $2}'); h=$(echo "$info" | awk '/Height:/ {print $2}')
    echo "$((w * h)) $id $w $h"
  done | sort -n | tail -1
}

window=""
for _ in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || fail "dravik ended early: $(cat "$log")"
  window=$(find_window)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "no window titled dravik appeared"
read -r _ id width height <<< "$window"
echo "window $id: ${width} x ${height}"
[ "$width" = 440 ] && [ "$height" = 620 ] || fail "the window is ${width} x ${height}, not 440 x 620"

for _ in $(seq 1 150); do
  grep -q "page called view" "$log" && break
  sleep 0.2
done
grep -q "page called view" "$log" || fail "the page never called view"
echo "the page called view through the bridge"
sleep 1  # let the page paint before the picture
import -window root "$artifacts/screenshot.png" || fail "no screenshot"

"$closer" "$id" || fail "could not ask the window to close"
for _ in $(seq 1 50); do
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
