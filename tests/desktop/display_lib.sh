# Helpers of the display tests that drive the real program from outside,
# sourced by them. They read the globals `artifacts` (the artifact folder),
# `pid` (the program), `service_pid` (the stand-in), `log` (the program's
# standard error with DRAVIK_TRACE_BRIDGE=1) and `window` (its main window).

# Ends the test: a picture of the screen, the program and the stand-in
# stopped, the program's standard error shown.
fail() {
  echo "FAIL: $*"
  import -window root "$artifacts/failed.png" 2>/dev/null
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  [ -n "${service_pid:-}" ] && kill "$service_pid" 2>/dev/null
  [ -f "${log:-}" ] && { echo "--- dravik stderr"; cat "$log"; }
  exit 1
}

# Ends the program with SIGTERM, which it must answer with status 0, and
# hands its standard error on to run_display.sh, which checks it for criticals.
stop_program() {
  kill -TERM "$pid"
  wait "$pid"
  local status=$?
  [ "$status" = 0 ] || fail "dravik ended with status $status on SIGTERM"
  cat "$log" >&2
}

# The program as above, then the stand-in.
stop_program_and_service() {
  stop_program
  kill -TERM "$service_pid"; wait "$service_pid"
}

alive() { kill -0 "$pid" 2>/dev/null || fail "dravik ended early"; }

# wait_until <tries of 0.2 s> <command...>: true once the command succeeds.
wait_until() {
  local tries=$1; shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    [ -n "${pid:-}" ] && alive
    sleep 0.2
  done
  return 1
}

# What the page asked for and what it was answered, from the bridge's trace.
traced() { grep -q "page called $1\$" "$log"; }
traced_count() { grep -c "page called $1\$" "$log"; }
answered() { grep -q "answered $1\$" "$log"; }

# The main window: the largest viewable window titled "dravik" (the small
# ones are the tray icon's and the application's own).
find_window() {
  xwininfo -root -children 2>/dev/null | awk '/"dravik"/ {print $1}' | while read -r id; do
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    echo "$info" | grep -q 'Map State: IsViewable' || continue
    w=$(echo "$info" | awk '/Width:/ {print $2}'); h=$(echo "$info" | awk '/Height:/ {print $2}')
    [ "$w" -ge 64 ] && [ "$h" -ge 64 ] && echo "$((w * h)) $id"
  done | sort -n | tail -1 | awk '{print $2}'
}

# True once the main window is shown; sets `window` to it. With wait_until:
#   wait_until 300 window_shown || fail "no window"
window_shown() {
  window=$(find_window)
  [ -n "$window" ]
}

# window_size <window>: its width and height, as "W H".
window_size() {
  xwininfo -id "$1" 2>/dev/null | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w, h}'
}

# map_state_is <window> <IsViewable|IsUnMapped|IsUnviewable>
map_state_is() { xwininfo -id "$1" 2>/dev/null | grep -q "Map State: $2\$"; }

# True once the window shows more than a plain background: the page has
# drawn its screen (the answer to its call may come well before that on a
# busy machine, and keys sent before it are lost).
painted() {
  local colours
  colours=$(import -window "$window" png:- 2>/dev/null | identify -format '%k' - 2>/dev/null)
  [ "${colours:-0}" -gt 16 ]
}

# Keyboard focus into the page: a click on the header, which holds no control.
focus_page() {
  xdotool mousemove --window "$window" 220 30 click 1 2>/dev/null
  sleep 0.3
}

# press_until <command> <tries>: Tab then Space until the page calls the
# command; used on screens whose only visible control is that button.
press_until() {
  local command=$1 tries=$2 before
  before=$(traced_count "$command")
  for _ in $(seq 1 "$tries"); do
    focus_page
    xdotool key --window "$window" Tab; sleep 0.3
    xdotool key --window "$window" space
    for _ in $(seq 1 15); do
      [ "$(traced_count "$command")" -gt "$before" ] && return 0
      alive; sleep 0.2
    done
  done
  return 1
}

# descendants <pid>: "pid name" of every process below it (WebKit's helpers
# may sit under a sandbox launcher rather than straight under the program).
descendants() {
  ps -e -o pid=,ppid=,comm= | awk -v root="$1" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        q = parent[p]
        while (q != "" && q != 0 && q != 1 && q != root) q = parent[q]
        if (q == root) print p, name[p]
      }
    }'
}

# The program's web processes (WebKit's names are cut to 15 characters).
web_processes() { descendants "$pid" | awk '$2 ~ /^WebKitWebProces/ {print $1}'; }
has_web_process() { [ -n "$(web_processes)" ]; }
no_web_process() { [ -z "$(web_processes)" ]; }
