#!/usr/bin/env bash
# The real program on a private display. A first start with a fresh state
# folder shows the window "dravik" at 440 x 620, not resizable; its page calls
# `view` through the bridge; closing the window hides it while the process
# stays. A start with settings, tokens and "started" against the local
# stand-in keeps the window hidden, with no page behind it, while the runner
# syncs a file each way.
# Nothing critical may be logged. A screenshot is kept in the artifact folder.
#
#   smoke.sh <dravik program> <x11_close helper> <artifact folder> <smoke service program>
set -u
program=$1 closer=$2 artifacts=$3 service=$4
here=$(cd "$(dirname "$0")" && pwd)

if [ "${DRAVIK_SMOKE_INSIDE:-}" != 1 ]; then
  export DRAVIK_SMOKE_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$program" "$closer" "$artifacts" "$service"
fi

# shellcheck source=display_lib.sh
. "$here/display_lib.sh"

# First start with a fresh state folder: nothing is set up, so the shell shows the window.
[ ! -e "$DRAVIK_STATE" ] || fail "the state folder exists before the first start"
log=$artifacts/dravik-first.stderr.txt
DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$log" &
pid=$!

wait_until 300 window_shown || fail "no window titled dravik appeared on the first start"
id=$window
read -r width height <<< "$(window_size "$id")"
echo "window $id: ${width} x ${height}"
[ "$width" = 440 ] && [ "$height" = 620 ] || fail "the window is ${width} x ${height}, not 440 x 620"
[ "$(stat -c %a "$DRAVIK_STATE")" = 700 ] || fail "the state folder is not owner-only"

wait_until 300 traced view || fail "the page never called view"
hints=$(xprop -id "$id" WM_NORMAL_HINTS)
echo "$hints" | grep -q "minimum size: 440 by 620" && echo "$hints" | grep -q "maximum size: 440 by 620" \
  || fail "the window can be resized: $hints"
echo "first start: the window is shown and the page called view through the bridge"
sleep 1  # let the page paint before the picture
import -window root "$artifacts/screenshot.png" || fail "no screenshot"

"$closer" "$id" || fail "could not ask the window to close"
wait_until 150 map_state_is "$id" IsUnMapped || fail "closing did not hide the window"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "closing the window ended the process"
echo "closing hid the window; the process goes on"

# The window carries the application's icon.
xprop -id "$id" _NET_WM_ICON 2>/dev/null | grep -q "_NET_WM_ICON(CARDINAL) = " || fail "the window has no icon"
echo "the window carries the application's icon"

# One copy per state folder: a second start shows the first one's window and
# ends; the first one goes on.
second_log=$artifacts/dravik-second.stderr.txt
"$program" > "$artifacts/dravik-second.stdout.txt" 2> "$second_log" &
second=$!
for _ in $(seq 1 300); do kill -0 "$second" 2>/dev/null || break; sleep 0.2; done
kill -0 "$second" 2>/dev/null && { kill "$second"; fail "the second start is still running"; }
wait "$second"
status=$?
[ "$status" = 0 ] || fail "the second start ended with status $status: $(cat "$second_log")"
wait_until 150 map_state_is "$id" IsViewable || fail "the second start did not show the window"
kill -0 "$pid" 2>/dev/null || fail "the first copy ended"
cat "$second_log" >&2  # run_display.sh checks it for criticals
echo "one copy: a second start showed the first one's window and ended"

stop_program

# Second start: set up and started against the stand-in. The window stays
# hidden; the runner fetches the account's file and sends a local one.
synced=$TMPDIR/synced
files=$artifacts/service-files.txt
"$service" "$synced/state" "$synced/dravik" "$files" > "$artifacts/service.txt" 2> "$artifacts/service.stderr.txt" &
service_pid=$!
for _ in $(seq 1 150); do grep -q '^ready' "$artifacts/service.txt" && break; sleep 0.2; done
grep -q '^ready' "$artifacts/service.txt" || fail "the stand-in did not start: $(cat "$artifacts/service.stderr.txt")"
echo "from this computer" > "$synced/dravik/local.txt"
touch -d '1 hour ago' "$synced/dravik/local.txt"  # settled, so the first pass sends it

log=$artifacts/dravik-started.stderr.txt
DRAVIK_STATE=$synced/state DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$log" &
pid=$!
# Both ways done: the account's file is here and the local one reached the service.
both_synced() { [ -f "$synced/dravik/hello.txt" ] && grep -qx 'local.txt' "$files"; }
wait_until 300 both_synced || fail "the runner did not sync: $(ls -a "$synced/dravik"); service has: $(cat "$files")"
[ "$(cat "$synced/dravik/hello.txt")" = "hello from the stand-in" ] || fail "hello.txt has other content"
echo "started: the runner fetched hello.txt and sent local.txt"
window=$(find_window)
[ -z "$window" ] || fail "the window is shown although syncing was started: $window"
# The page is made only when the window is shown: a hidden window has none.
no_web_process || fail "the hidden window has a web process: $(web_processes)"
! traced view || fail "a page called view although the window was never shown"
echo "started: the window stays hidden, with no page and no web process"

stop_program_and_service
echo "smoke test passed"
