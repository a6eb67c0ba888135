#!/usr/bin/env bash
# The page costs nothing while the window is hidden: the web view is made when
# the window is first shown and let go a while after it is hidden (the while
# shortened here through DRAVIK_RELEASE_PAGE_AFTER), which ends the web
# process. Showing the window again builds the page afresh: it asks for the
# application's state again and draws its screen.
#
#   page_release.sh <dravik program> <x11_close helper> <artifact folder>
set -u
program=$1 closer=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ "${DRAVIK_RELEASE_INSIDE:-}" != 1 ]; then
  export DRAVIK_RELEASE_INSIDE=1
  exec "$here/run_display.sh" "$artifacts" bash "$0" "$program" "$closer" "$artifacts"
fi

# shellcheck source=display_lib.sh
. "$here/display_lib.sh"

log=$artifacts/dravik.stderr.txt
views=0
view_called_again() { [ "$(traced_count view)" -gt "$views" ]; }

# A first start shows the window at once; the page goes 2 s after a hide.
DRAVIK_RELEASE_PAGE_AFTER=2 DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$log" &
pid=$!

for round in 1 2 3; do
  wait_until 300 window_shown || fail "round $round: the window was not shown"
  wait_until 300 has_web_process || fail "round $round: the shown window has no web process"
  wait_until 300 view_called_again || fail "round $round: the page did not ask for the state"
  wait_until 300 painted || fail "round $round: the page drew nothing"
  echo "round $round: shown, the page called view and drew its screen"

  # While it is shown, the page stays however long that is.
  sleep 4
  has_web_process || fail "round $round: the web process ended while the window was shown"
  "$closer" "$window" || fail "could not ask the window to close"
  wait_until 150 map_state_is "$window" IsUnMapped || fail "round $round: closing did not hide the window"
  # Hidden a while: the web process is gone, the program goes on.
  wait_until 300 no_web_process || fail "round $round: the web process is still there a minute after hiding: $(web_processes)"
  alive
  echo "round $round: hidden, the web process ended"

  # Showing again, the way a person does: starting dravik again.
  views=$(traced_count view)
  "$program" > /dev/null 2>> "$artifacts/again.stderr.txt" || fail "round $round: starting dravik again failed"
done
wait_until 300 window_shown || fail "the window was not shown"
stop_program

# Hidden and shown again before the while is over: the same page is kept.
log=$artifacts/dravik-kept.stderr.txt
DRAVIK_RELEASE_PAGE_AFTER=600 DRAVIK_TRACE_BRIDGE=1 "$program" 2> "$log" &
pid=$!
wait_until 300 window_shown || fail "the window was not shown"
wait_until 300 has_web_process || fail "the shown window has no web process"
wait_until 300 painted || fail "the page drew nothing"
before=$(web_processes)
"$closer" "$window" || fail "could not ask the window to close"
wait_until 150 map_state_is "$window" IsUnMapped || fail "closing did not hide the window"
sleep 1
"$program" > /dev/null 2>> "$artifacts/again.stderr.txt" || fail "starting dravik again failed"
wait_until 150 map_state_is "$window" IsViewable || fail "the window was not shown again"
sleep 2
[ "$(web_processes)" = "$before" ] || fail "a hide and a show within the while made a new web process: $before -> $(web_processes)"
wait_until 300 painted || fail "the kept page drew nothing"
echo "shown again within the while: the same page"

cat "$artifacts/again.stderr.txt" >&2  # run_display.sh checks it for criticals
stop_program
echo "page release test passed"
